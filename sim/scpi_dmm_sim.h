// A simulated SCPI bench multimeter: answers "*IDN?" with a chosen identity,
// "FUNC?" with its function word, "MEAS?"/"READ?" with a reading, and takes
// "RATE F", "SYST:LOC", "CONF:<function>" and "FUNC <function>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/scpi_sim.h"

namespace sim {

enum class ScpiDmmModel {
    OwonXdm1041V3,  // old firmware: names diode and continuity the other way round
    OwonXdm1041V4,  // firmware 4.3.0: names them right
    SiglentSdm3055,
    UnitUt8805,     // UT880 family: answers "READ?" only
    LablootLb1041,
};

struct ScpiDmmConfig {
    std::string identity;
    bool swapsDiodeContinuity = false; // FUNC? says "DIOD" in continuity and "CONT" in diode
    bool answersMeas = true;           // "MEAS?"
    bool answersRead = true;           // "READ?"
    bool quotesFunction = true;        // FUNC? reply between double quotes
    int idnAnswerFromTry = 1;          // stays silent on the earlier "*IDN?" queries
    std::string function = "VOLT";     // FUNC? word: VOLT, VOLT:AC, CURR, CURR:AC, RES, CAP, FREQ, PER, DIOD, CONT, TEMP
};

ScpiDmmConfig scpiDmmPreset(ScpiDmmModel model);

class ScpiDmmSim : public ScpiInstrument {
  public:
    explicit ScpiDmmSim(ScpiDmmConfig config);

    // Readings: a fixed value, a sequence answered in turn (and repeated), or
    // counting 1, 2, 3, ... (one more for each reading answered).
    void setValue(double value);
    void setSequence(std::vector<double> values);
    void setCounting(bool counting);
    // Keeps the steady-clock time of every reading reply (reply n at index n-1).
    void setRecordReplyTimes(bool record) { recordReplyTimes_ = record; }

    // The function as the front panel sets it (the true function, not the
    // instrument's possibly swapped word for it).
    void setFunction(const std::string& function) { config_.function = function; }
    const std::string& function() const { return config_.function; }

    const ScpiDmmConfig& config() const { return config_; }
    int idnQueries() const { return idnQueries_; }
    uint64_t readingsAnswered() const { return readingsAnswered_; }
    const std::vector<int64_t>& replyTimesNs() const { return replyTimesNs_; }
    bool fastRate() const { return fastRate_; }
    bool local() const { return local_; }

  protected:
    void onLine(const ScpiCommand& command, SimPort& port) override;

  private:
    void answerReading(SimPort& port);
    std::string functionWord() const;
    bool setFunctionFrom(const std::string& word);

    ScpiDmmConfig config_;
    double value_ = 1.23456;
    std::vector<double> sequence_;
    size_t sequenceIndex_ = 0;
    bool counting_ = false;
    bool recordReplyTimes_ = false;
    std::vector<int64_t> replyTimesNs_;
    uint64_t readingsAnswered_ = 0;
    int idnQueries_ = 0;
    bool fastRate_ = false;
    bool local_ = false;
};

std::unique_ptr<Instrument> makeScpiDmm(ScpiDmmModel model);

} // namespace sim
