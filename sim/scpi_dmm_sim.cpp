/*
 * Maps SCPI command lines to the state of a multimeter and to its replies. A preset fills
 * ScpiDmmConfig, and onLine compares each header with the known commands, then changes that state
 * or answers through functionWord and answerReading. The function is kept as its true word in
 * config_.function; a swap or quotes are applied only when it is reported. Readings come from a
 * counter, a sequence or a fixed value, in that order of precedence.
 */
#include "sim/scpi_dmm_sim.h"

#include <chrono>

#include "base/number_text.h"

namespace sim {

namespace {

struct PresetEntry {
    ScpiDmmModel model;
    const char* identity;
    bool swapsDiodeContinuity;
    bool answersMeas;
};

constexpr PresetEntry kPresets[] = {
    {ScpiDmmModel::OwonXdm1041V3, "OWON,XDM1041,2137123,V3.7.2,2", true, true},
    {ScpiDmmModel::OwonXdm1041V4, "OWON,XDM1041,2452011,V4.3.0,3", false, true},
    {ScpiDmmModel::SiglentSdm3055, "Siglent Technologies,SDM3055,SDM35HBQ1R0123,1.01.01.25", false, true},
    {ScpiDmmModel::UnitUt8805, "UNI-T Technologies,UT8805E,C210412345,V1.03", false, false},
    {ScpiDmmModel::LablootLb1041, "LABLOOT,LB1041,2301001,V4.4.0", false, true},
};

// The functions the meter knows, by the word FUNC? names them with, and the
// forms that set them: "CONF:<header>" and "FUNC <word>".
struct FunctionForm {
    const char* word; // what FUNC? answers (before a swap)
    const char* confHeader;
    const char* funcWord; // also accepted after "FUNC"
};

// One function can have several rows, one for each spelling that selects it; what is stored is the
// first column, so CURR:DC and CURR both end as CURR.
constexpr FunctionForm kFunctionForms[] = {
    {"VOLT", "CONFigure:VOLTage:DC", "VOLT:DC"}, {"VOLT", "CONFigure:VOLTage", "VOLT"},
    {"VOLT:AC", "CONFigure:VOLTage:AC", "VOLT:AC"}, {"CURR", "CONFigure:CURRent:DC", "CURR:DC"},
    {"CURR", "CONFigure:CURRent", "CURR"},       {"CURR:AC", "CONFigure:CURRent:AC", "CURR:AC"},
    {"RES", "CONFigure:RESistance", "RES"},      {"CAP", "CONFigure:CAPacitance", "CAP"},
    {"FREQ", "CONFigure:FREQuency", "FREQ"},     {"PER", "CONFigure:PERiod", "PER"},
    {"DIOD", "CONFigure:DIODe", "DIOD"},         {"CONT", "CONFigure:CONTinuity", "CONT"},
    {"TEMP", "CONFigure:TEMPerature", "TEMP"},  {"TEMP", "CONFigure:TEMPerature:RTD", "TEMP"},
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Also turns the text into upper case, so "volt:ac" in quotes matches VOLT:AC. Quotes are removed
// only as a pair.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

// Only these three fields depend on the model; the others keep the defaults of ScpiDmmConfig.
ScpiDmmConfig scpiDmmPreset(ScpiDmmModel model) {
    ScpiDmmConfig c;
    for (const auto& p : kPresets) {
        if (p.model != model) continue;
        c.identity = p.identity;
        c.swapsDiodeContinuity = p.swapsDiodeContinuity;
        c.answersMeas = p.answersMeas;
    }
    return c;
}

ScpiDmmSim::ScpiDmmSim(ScpiDmmConfig config) : config_(std::move(config)) {}

// The sequence and counting take precedence in answerReading, so both have to be ended for the
// fixed value to show.
void ScpiDmmSim::setValue(double value) {
    value_ = value;
    sequence_.clear();
    counting_ = false;
}

void ScpiDmmSim::setSequence(std::vector<double> values) {
    sequence_ = std::move(values);
    sequenceIndex_ = 0;
    counting_ = false;
}

// Leaves the sequence and its position alone, so switching counting off goes on where the sequence
// stopped.
void ScpiDmmSim::setCounting(bool counting) { counting_ = counting; }

std::string ScpiDmmSim::functionWord() const {
    std::string word = config_.function;
    if (config_.swapsDiodeContinuity) {
        if (word == "DIOD") word = "CONT";
        else if (word == "CONT") word = "DIOD";
    }
    return config_.quotesFunction ? "\"" + word + "\"" : word;
}

// The word must equal a table entry in full; an unknown one returns false and leaves the function
// as it was.
bool ScpiDmmSim::setFunctionFrom(const std::string& word) {
    const std::string w = unquote(word);
    for (const auto& f : kFunctionForms) {
        if (w == f.funcWord) {
            config_.function = f.word;
            return true;
        }
    }
    return false;
}

// The counter goes up before the text is made, so counting starts at 1. It runs in the other modes
// too: switched on after three readings, counting begins with 4.
void ScpiDmmSim::answerReading(SimPort& port) {
    ++readingsAnswered_;
    std::string text;
    if (counting_) {
        text = cFormat("%+.9E", static_cast<double>(readingsAnswered_));
    } else if (!sequence_.empty()) {
        text = cFormat("%+.6E", sequence_[sequenceIndex_]);
        sequenceIndex_ = (sequenceIndex_ + 1) % sequence_.size();
    } else {
        text = cFormat("%+.6E", value_);
    }
    if (recordReplyTimes_) replyTimesNs_.push_back(nowNs());
    answer(port, text);
}

void ScpiDmmSim::onLine(const ScpiCommand& command, SimPort& port) {
    const std::string& h = command.header;
    if (h == "*IDN?") {
        // Silent tries are counted as well: with idnAnswerFromTry at 3, the first two queries get
        // no reply and the third does.
        if (++idnQueries_ >= config_.idnAnswerFromTry) answer(port, config_.identity);
    } else if (scpiHeaderMatches(h, "FUNCtion?")) {
        answer(port, functionWord());
    } else if (scpiHeaderMatches(h, "MEASure?") || scpiHeaderMatches(h, "MEASure1?")) {
        // A query the model does not answer leaves the reading count and the sequence untouched.
        if (config_.answersMeas) answerReading(port);
    } else if (scpiHeaderMatches(h, "READ?")) {
        if (config_.answersRead) answerReading(port);
    } else if (scpiHeaderMatches(h, "RATE")) {
        // Any argument other than F, an empty one included, switches the fast rate off.
        fastRate_ = unquote(command.argument) == "F";
    } else if (scpiHeaderMatches(h, "SYSTem:LOCal")) {
        local_ = true;
    } else if (scpiHeaderMatches(h, "SYSTem:REMote")) {
        local_ = false;
    } else if (scpiHeaderMatches(h, "FUNCtion")) {
        setFunctionFrom(command.argument);
    } else {
        // What is left is tried as a CONF header. An unknown command changes nothing and gets no
        // reply.
        for (const auto& f : kFunctionForms)
            if (scpiHeaderMatches(h, f.confHeader)) config_.function = f.word;
    }
}

std::unique_ptr<Instrument> makeScpiDmm(ScpiDmmModel model) {
    return std::make_unique<ScpiDmmSim>(scpiDmmPreset(model));
}

} // namespace sim
