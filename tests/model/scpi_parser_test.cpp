/*
 * Checks how instrument text becomes modes, readings, device types and supply states, largely
 * through tables. A row names an operation, an input and the expected text; runTable() passes it
 * to outcome(), which runs it on a new parser and prints the result, for many operations with the
 * parser state left behind, so that an unwanted side effect fails the row like a wrong value. No
 * row sees the state of another. Several calls on one parser, outputs left alone and a changed
 * locale are tested by direct calls instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/number_text.h"
#include "model/riden_modbus.h"
#include "model/scpi_parser.h"
#include "model/uul_json_meter.h"
#include "tests/support/decimal_comma_locale.h"
#include "tests/support/test_env.h"

namespace {

size_t len(const char* s) { return std::strlen(s); }
// Modes and types appear in the expected texts as plain numbers, so inserting or reordering
// enumerators in MeterMode or DeviceType breaks rows whose parsing has not changed.
int num(MeterMode m) { return static_cast<int>(m); }
int num(DeviceType t) { return static_cast<int>(t); }

enum class Op { Line, ToMode, Idn, DeviceKind, PsuAllInfo, DmmConf, Overload, Func };

// Runs one parser operation on a fresh parser and describes everything it
// produced and changed, so each table row states its whole outcome in one text.
std::string outcome(Op op, const std::string& input, bool swapBefore) {
    SCPIParser p;
    p.swapDiodeContinuity = swapBefore;
    const char* t = input.c_str();
    const size_t n = input.size();
    switch (op) {
    case Op::Line: {
        MeasurementData d;
        // The mode is printed on failure too, because a line that holds a function name instead of
        // a number yields no reading and yet changes currentMode.
        if (!p.parseLine(t, n, d)) return cFormat("false mode=%d", num(p.currentMode));
        return cFormat("true value=%g mode=%d valid=%d", d.value, num(d.mode), d.valid ? 1 : 0);
    }
    case Op::ToMode:
        return cFormat("mode=%d", num(p.stringToMode(t, n)));
    case Op::Idn: {
        std::string id = "unchanged";
        // Called before the text is formatted: function arguments are evaluated in no fixed order,
        // and both the swap flag and id depend on this call having finished.
        const bool ok = p.parseIDN(t, n, id);
        return cFormat("%s swap=%d id=%s", ok ? "true" : "false", p.swapDiodeContinuity ? 1 : 0, id.c_str());
    }
    case Op::DeviceKind:
        return cFormat("type=%d", num(SCPIParser::parseDeviceType(input)));
    case Op::PsuAllInfo: {
        SCPIParser::PSUAllInfo i;
        if (!p.parsePSUAllInfo(t, n, i)) return "false";
        // The trip digits are ovp, ocp and otp in that order, so trips=101 means that ocp alone is
        // clear.
        return cFormat("true %g V %g A %g W trips=%d%d%d reg=%d out=%d", i.voltage, i.current, i.power,
                       i.ovp ? 1 : 0, i.ocp ? 1 : 0, i.otp ? 1 : 0, i.regulation, i.outputState);
    }
    case Op::DmmConf: {
        SCPIParser::DMMConfResult r;
        if (!p.parseDMMConf(t, n, r)) return cFormat("false current=%d", num(p.currentMode));
        return cFormat("true mode=%d value=%g current=%d", num(r.mode), r.value, num(p.currentMode));
    }
    case Op::Overload:
        return scpiValueTokenMeansOpenOrOverload(t, n) ? "true" : "false";
    case Op::Func: {
        // Mode 0 in a failing row matches this start value, while mode=16, as for "bogus", shows
        // that the parser stored the unknown mode and still returned false.
        MeterMode m = MeterMode::VoltsDc;
        const bool ok = p.parseFUNC(t, n, m);
        return cFormat("%s mode=%d current=%d", ok ? "true" : "false", num(m), num(p.currentMode));
    }
    }
    return "?";
}

struct Row {
    Op op;
    const char* input;
    const char* expected;
    // Set for rows that start with the swap on, to see its effect on a mode or to see an identity
    // reply clear or keep it.
    bool swapBefore = false;
};

void runTable(const Row* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i << ": [" << rows[i].input << "]");
        EXPECT_EQ(outcome(rows[i].op, rows[i].input, rows[i].swapBefore), rows[i].expected);
    }
}

template <size_t N> void runTable(const Row (&rows)[N]) { runTable(rows, N); }

} // namespace

TEST(SCPIParser, DocumentedEdgeCases) {
    // "VOLT:AC" as a reading line returns false but moves the mode to 1, and an unknown word moves
    // it to 16. "CONT,OPEN" carries no number and reads as 1e+40, the value that marks an open or
    // overloaded input.
    const Row rows[] = {
        {Op::Line, "\"+1.23456E+00\"\r\n", "true value=1.23456 mode=0 valid=1"},
        {Op::Line, "VOLT:AC\r\n", "false mode=1"},
        {Op::Line, "Invalid command", "false mode=16"},
        {Op::Line, "7", "false mode=0"},
        {Op::ToMode, "DIOD", "mode=9", true},
        {Op::Idn, "OWON,XDM1041,1234567,V3.7.2", "true swap=1 id=OWON,XDM1041,1234567,V3.7.2"},
        {Op::Idn, "OWON,XDM1041,1234567,V4.3.0", "true swap=0 id=OWON,XDM1041,1234567,V4.3.0", true},
        {Op::Idn, "Siglent Technologies,SDM3055,SDM35HBQ1R0123,1.01.01.25",
         "true swap=0 id=Siglent Technologies,SDM3055,SDM35HBQ1R0123,1.01.01.25"},
        {Op::DeviceKind, "Siglent Technologies,SDM3055,SDM35HBQ1R0123,1.01.01.25", "type=12"},
        {Op::Idn, "Keysight Technologies,34465A,MY1234,A.03.01", "false swap=0 id=unchanged"},
        {Op::DeviceKind, "Siglent Technologies,SPD3303X-E,SPD3XIDD4R1234,1.01.01.02.07", "type=3"},
        {Op::PsuAllInfo, "12.000 1.500 18.000 0 0 0 1 1", "true 12 V 1.5 A 18 W trips=000 reg=1 out=1"},
        {Op::PsuAllInfo, "12.000 1.500 18.000 0 0 0 1", "true 12 V 1.5 A 18 W trips=000 reg=1 out=-1"},
        {Op::DmmConf, "VOLT:DC,1.2345E+00V", "true mode=0 value=1.2345 current=0"},
        {Op::DmmConf, "CONT,OPEN", "true mode=9 value=1e+40 current=9"},
        {Op::DmmConf, "VOLT 5.0", "true mode=0 value=5 current=0"},
        {Op::DmmConf, "VOLT,5", "false current=0"},
        {Op::Overload, "-OVLD   ", "true"},
        {Op::Overload, "infinity", "false"},
        {Op::Func, "\"volt:ac\"", "true mode=1 current=1"},
        {Op::Func, ",VOLT", "false mode=0 current=0"},
    };
    runTable(rows);
}

TEST(SCPIParser, StringToMode) {
    // Capital letters at the start decide. RES, CAP and PER are enough with three letters, FRE and
    // TEM are not. "VOLT:AC" has A and C at indexes 5 and 6, counted from zero; "VOLTage:AC" has g
    // and e there and comes out as DC. With the swap on, CONT gives 8 instead of 9.
    const Row rows[] = {
        {Op::ToMode, "VOLT", "mode=0"},        {Op::ToMode, "VOLT:AC", "mode=1"},
        {Op::ToMode, "VOLT:DC", "mode=0"},     {Op::ToMode, "VOLTage:AC", "mode=0"}, // AC test looks at 5 and 6 only
        {Op::ToMode, "CURR", "mode=2"},        {Op::ToMode, "CURR:AC", "mode=3"},
        {Op::ToMode, "CURRENT", "mode=2"},     {Op::ToMode, "RES", "mode=4"},
        {Op::ToMode, "RESISTANCE", "mode=4"},  {Op::ToMode, "CAP", "mode=5"},
        {Op::ToMode, "FREQ", "mode=6"},        {Op::ToMode, "FRE", "mode=16"},
        {Op::ToMode, "PER", "mode=7"},         {Op::ToMode, "PERIOD", "mode=7"},
        {Op::ToMode, "PEX", "mode=16"},        {Op::ToMode, "PEXX", "mode=16"},
        {Op::ToMode, "TEMP", "mode=10"},       {Op::ToMode, "DIOD", "mode=8"},
        {Op::ToMode, "CONT", "mode=9"},        {Op::ToMode, "CONT", "mode=8", true},
        {Op::ToMode, "volt", "mode=16"},       {Op::ToMode, "VO", "mode=16"},
        {Op::ToMode, "", "mode=16"},           {Op::ToMode, "TEM", "mode=16"},
        {Op::ToMode, "XYZW", "mode=16"},
    };
    runTable(rows);
}

TEST(SCPIParser, DeviceTypeRulesInOrder) {
    // Maker and model decide together: Siglent gives 12 for SDM models and 3 for SPD ones, and
    // UNI-T gives 11 for the UT880 but 10 for the UT61E. The order of the rules is part of the
    // behaviour, so a new rule must not capture names that a later one handles now. The Riden row
    // has the text that RidenModbus::makeDeviceIdString() builds, so a change there must still
    // give type 3.
    const Row rows[] = {
        {Op::DeviceKind, "2UUL,2UUL - POWERMAC,ttyUSB0,0", "type=5"},
        {Op::DeviceKind, "MBM,Main Board Medic,ABC,0", "type=6"},
        {Op::DeviceKind, "QIANLI,iBridge A3,123,0", "type=8"},
        {Op::DeviceKind, "UNI-T,UT880,1,1", "type=11"},
        {Op::DeviceKind, "UNI-T,UT61E,1,1", "type=10"},
        {Op::DeviceKind, "UNIT,UT61E+,,0", "type=10"},
        {Op::DeviceKind, "XUNIT,meter", "type=0"}, // "UNIT," only as a prefix
        {Op::DeviceKind, "SIGLENT,SDM3045X,1,2", "type=12"},
        {Op::DeviceKind, "Siglent Technologies,SPD3303C,1,2", "type=3"},
        {Op::DeviceKind, "ATTEN,ADM3065,1,2", "type=12"},
        {Op::DeviceKind, "Atten,APS3005", "type=0"},
        {Op::DeviceKind, "OWON,XDM1041,1234567,V3.7.2", "type=1"},
        {Op::DeviceKind, "Labloot,LB1241,1,V4", "type=1"},
        {Op::DeviceKind, "OWON,SPM3103,1,V1", "type=2"},
        {Op::DeviceKind, "OWON,SPE6103,1,V1", "type=3"},
        {Op::DeviceKind, "OWON,P4603,1,V1", "type=3"},
        {Op::DeviceKind, "Riden,RD6006,00012345,1.36", "type=3"},
        {Op::DeviceKind, "2UUL,SDM", "type=5"}, // the first matching rule decides
        {Op::DeviceKind, "", "type=0"},
        {Op::DeviceKind, "Keysight,34465A", "type=0"},
    };
    runTable(rows);
}

TEST(SCPIParser, IdentityAcceptanceAndFirmwareSwap) {
    // For OWON XDM and LABLOOT LB meters the swap depends on firmware 4.3: V4.2.9 turns it on,
    // V4.3.0 and V5.0 do not. An accepted identity sets the flag afresh, so the Vx row, which has
    // no version number, clears it. A refused identity leaves both flag and id alone, as the Rigol
    // row shows with swap=1 kept.
    const Row rows[] = {
        {Op::Idn, "OWO", "false swap=0 id=unchanged"},
        {Op::Idn, "OWON,XDM1041,1,V4.2.9", "true swap=1 id=OWON,XDM1041,1,V4.2.9"},
        {Op::Idn, "OWON,XDM1041,1,V5.0", "true swap=0 id=OWON,XDM1041,1,V5.0"},
        {Op::Idn, "LABLOOT,LB1041,1,V2.1", "true swap=1 id=LABLOOT,LB1041,1,V2.1"},
        // Only the first V with a digit counts, even when it has no minor.
        {Op::Idn, "OWON,XDM1041,V9,V3.1", "true swap=0 id=OWON,XDM1041,V9,V3.1"},
        {Op::Idn, "OWON,XDM1041,1,Vx", "true swap=0 id=OWON,XDM1041,1,Vx", true},
        {Op::Idn, "SIGLENT,XDM,1,V3.1", "true swap=0 id=SIGLENT,XDM,1,V3.1"},
        {Op::Idn, "UNI-T,UT61E", "true swap=0 id=UNI-T,UT61E"},
        {Op::Idn, "ATTEN,ADM3065,1,2", "true swap=0 id=ATTEN,ADM3065,1,2"},
        {Op::Idn, "OWON,SPE6103,1,V1.2", "true swap=0 id=OWON,SPE6103,1,V1.2"}, // not a swap candidate
        {Op::Idn, "Rigol,DM3068", "false swap=1 id=unchanged", true},
    };
    runTable(rows);
}

TEST(SCPIParser, PsuAllInfo) {
    // Blanks, tabs and commas separate the fields. Seven are required; without an eighth the
    // output state is -1, and further ones are ignored. "ON" and "1" count as a trip, but "on",
    // "On" and "11" do not. A regulation field that is no number becomes 0, and one too large
    // stops at 2147483647.
    const Row rows[] = {
        {Op::PsuAllInfo, "5.01,0.123,0.616,ON,0,1,2,0\r\n", "true 5.01 V 0.123 A 0.616 W trips=101 reg=2 out=0"},
        {Op::PsuAllInfo, "\t1 2 3  1 1 1 3 1 extra tokens", "true 1 V 2 A 3 W trips=111 reg=3 out=1"},
        {Op::PsuAllInfo, "1 2 3 on On 11 x", "true 1 V 2 A 3 W trips=000 reg=0 out=-1"},
        {Op::PsuAllInfo, "1 2 3 0 0 0", "false"},
        {Op::PsuAllInfo, "1 V 3 0 0 0 1 1", "false"},
        {Op::PsuAllInfo, "1 2 3 0 0 0 99999999999999 1", "true 1 V 2 A 3 W trips=000 reg=2147483647 out=1"},
        {Op::PsuAllInfo, "", "false"},
    };
    runTable(rows);

    SCPIParser p;
    SCPIParser::PSUAllInfo info;
    info.voltage = 7;
    // The eight fields are complete and just blanks follow, 265 characters in total, so the length
    // is what gets it refused.
    const std::string overlong = "1 2 3 0 0 0 1 1" + std::string(250, ' ');
    EXPECT_FALSE(p.parsePSUAllInfo(overlong.c_str(), overlong.size(), info));
    EXPECT_EQ(info.voltage, 7); // untouched on failure
}

TEST(SCPIParser, DmmConf) {
    // Function and value are split by a comma or by a blank. Quotes, a unit letter after the
    // number and a third field are dropped. Overload words give 1e+40, so "+inf" passes, yet
    // "infinity" and "1e999" are read as numbers without a finite value and refused. A refused
    // reply leaves currentMode as it was.
    const Row rows[] = {
        {Op::DmmConf, "\"CURR:AC,-0.5E-3A\"\r\n", "true mode=3 value=-0.0005 current=3"},
        {Op::DmmConf, "RES,+1.0E+03", "true mode=4 value=1000 current=4"},
        {Op::DmmConf, "CAP,OL,x", "true mode=5 value=1e+40 current=5"},
        {Op::DmmConf, "DIOD,0.512V", "true mode=8 value=0.512 current=8"},
        {Op::DmmConf, "TEMP,23.5C", "true mode=10 value=23.5 current=10"},
        {Op::DmmConf, "PER,V", "false current=0"},
        {Op::DmmConf, "FREQ,", "false current=0"},
        {Op::DmmConf, "volt:dc,1", "false current=0"},
        {Op::DmmConf, "DIOD 0.3", "true mode=9 value=0.3 current=9", true}, // blank form uses the swap
        {Op::DmmConf, "DIOD,0.3", "true mode=8 value=0.3 current=8", true}, // comma form does not
        {Op::DmmConf, "CONT -O.L", "true mode=9 value=1e+40 current=9"},
        {Op::DmmConf, "FOO 1.0", "false current=0"},
        {Op::DmmConf, "FOO OL", "false current=0"},
        {Op::DmmConf, "VOLT x5", "false current=0"},
        {Op::DmmConf, " 5.0", "false current=0"},
        {Op::DmmConf, "V 1", "false current=0"},
        {Op::DmmConf, "VO", "false current=0"},
        {Op::DmmConf, "VOLT5", "false current=0"},
        // A value that is not a finite number is no value; the overload words say "open".
        {Op::DmmConf, "VOLT:DC,1e999V", "false current=0"},
        {Op::DmmConf, "VOLT:DC,-1e999", "false current=0"},
        {Op::DmmConf, "VOLT 1e999", "false current=0"},
        {Op::DmmConf, "VOLT infinity", "false current=0"},
        {Op::DmmConf, "RES nanx", "false current=0"},
        {Op::DmmConf, "RES +inf", "true mode=4 value=1e+40 current=4"},
    };
    runTable(rows);

    const std::string overlong = "VOLT:DC," + std::string(250, '1');
    EXPECT_EQ(outcome(Op::DmmConf, overlong, false), "false current=0");
    // Sixty-four ones make a finite double, about 1.1e63, so it is the token's length that gets it
    // refused.
    const std::string longToken = "VOLT " + std::string(64, '1');
    EXPECT_EQ(outcome(Op::DmmConf, longToken, false), "false current=0");
}

TEST(SCPIParser, FunctionReply) {
    // Signs, quotes and blanks in front are dropped, a comma ends the name, and case does not
    // matter, although stringToMode() takes "volt" as unknown. When nothing is left of the name,
    // the result keeps its start value.
    const Row rows[] = {
        {Op::Func, "\"CURR:AC\"\r\n", "true mode=3 current=3"},
        {Op::Func, "+-  res", "true mode=4 current=4"},
        {Op::Func, "FREQ ,1000", "true mode=6 current=6"},
        {Op::Func, "diod", "true mode=9 current=9", true},
        {Op::Func, "bogus", "false mode=16 current=0"},
        {Op::Func, "\"\"", "false mode=0 current=0"},
        {Op::Func, "+-", "false mode=0 current=0"},
        {Op::Func, "", "false mode=0 current=0"},
    };
    runTable(rows);

    // VOLT plus 92 letters is 96 characters and is refused; cut to 95 it is accepted as VOLT,
    // since the leading letters decide.
    const std::string overlong = "VOLT" + std::string(92, 'X');
    EXPECT_EQ(outcome(Op::Func, overlong, false), "false mode=0 current=0");
    EXPECT_EQ(outcome(Op::Func, overlong.substr(0, 95), false), "true mode=0 current=0");
}

TEST(SCPIParser, OpenAndOverloadWords) {
    // The whole token has to match once blanks around it and signs in front are dropped: "OL1" and
    // "O L" fail. "1e40" is false although an overload is reported as that number, because words
    // are tested here and not values.
    const Row rows[] = {
        {Op::Overload, "OL", "true"},        {Op::Overload, "o.l", "true"},      {Op::Overload, " OPEN\r\n", "true"},
        {Op::Overload, "+-INF", "true"},    {Op::Overload, "NaN", "true"},
        {Op::Overload, "Overload", "true"},   {Op::Overload, "+", "false"},       {Op::Overload, "", "false"},
        {Op::Overload, "   ", "false"},       {Op::Overload, "OL1", "false"},     {Op::Overload, "0L", "false"},
        {Op::Overload, "1e40", "false"},      {Op::Overload, "O L", "false"},
    };
    runTable(rows);
    const std::string longWord(60, 'o');
    EXPECT_FALSE(scpiValueTokenMeansOpenOrOverload(longWord.c_str(), longWord.size()));
}

TEST(SCPIParser, ReadingLines) {
    // A number may be hexadecimal and may have text after it: "0x10 trailing" is 16. "+NAN" and
    // "-infinity" leave the mode at 0, unlike "CURR", which gives no reading either but sets the
    // mode to 2.
    const Row rows[] = {
        {Op::Line, "-1.5e-3\r\n", "true value=-0.0015 mode=0 valid=1"},
        {Op::Line, "  0x10 trailing", "true value=16 mode=0 valid=1"},
        {Op::Line, "\"\"\r\n", "false mode=0"},
        {Op::Line, "--", "false mode=0"},
        {Op::Line, "CURR\r\n", "false mode=2"},
        {Op::Line, "1,5", "true value=1 mode=0 valid=1"}, // a comma never acts as a decimal point
        // Read as numbers, but no reading: nothing to show, graph or record.
        {Op::Line, "+NAN\r\n", "false mode=0"},
        {Op::Line, "-nan(0x1)", "false mode=0"},
        {Op::Line, "+INF", "false mode=0"},
        {Op::Line, "-infinity", "false mode=0"},
        {Op::Line, "1e999", "false mode=0"},
        {Op::Line, "-1e999", "false mode=0"},
    };
    runTable(rows);

    SCPIParser p;
    MeasurementData d;
    // Returns false for want of a number, but sets the mode that the next line is stamped with, so
    // the order of these two calls matters.
    EXPECT_FALSE(p.parseLine("RES", 3, d));
    ASSERT_TRUE(p.parseLine("1.0E+03", 7, d));
    EXPECT_EQ(d.mode, MeterMode::Ohms); // stamped with the function the instrument named last
    EXPECT_GT(d.timestampNs, 0);

    const std::string overlong = "1." + std::string(62, '0'); // 64 characters: refused, not cut
    EXPECT_FALSE(p.parseLine(overlong.c_str(), overlong.size(), d));
    // The same text with a length of 63 is read, so the limit lies between 63 and 64 characters
    // and follows the length argument, not the terminator.
    EXPECT_TRUE(p.parseLine(overlong.c_str(), 63, d));
}

TEST(SCPIParser, NumberAndPsuValue) {
    double v = 0;
    // parseDouble() itself lets infinity through; refusing it is up to the caller, and parseLine()
    // returns false for the same kind of text.
    EXPECT_TRUE(SCPIParser::parseDouble("  -inf", 6, v));
    EXPECT_TRUE(std::isinf(v) && v < 0);
    EXPECT_FALSE(SCPIParser::parseDouble("abc", 3, v));
    EXPECT_FALSE(SCPIParser::parseDouble("", 0, v));
    // Not terminated: only the given length is read.
    EXPECT_TRUE(SCPIParser::parseDouble("12345", 2, v));
    EXPECT_EQ(v, 12);

    SCPIParser p;
    EXPECT_TRUE(p.parsePSUValue("\"12.50\"\r\n", 9, v));
    EXPECT_EQ(v, 12.5);
    EXPECT_FALSE(p.parsePSUValue(" \r\n", 3, v));
    EXPECT_FALSE(p.parsePSUValue("ERR", 3, v));
    const std::string overlong(64, '1');
    v = 3;
    EXPECT_FALSE(p.parsePSUValue(overlong.c_str(), overlong.size(), v));
    EXPECT_EQ(v, 3);
}

TEST(SCPIParser, MalformedInputNeverCrashesOrChangesState) {
    // Control bytes, embedded NULs, lone quotes and separators, very long lines.
    const std::string inputs[] = {
        std::string("\0\0\0\0", 4), std::string("\x01\x02\xff\xfe", 4), "\"", ",,,,", "   \r\n\r\n",
        std::string(4096, 'A'),     std::string(4096, '9'),             std::string(300, ','),
        "VOLT:DC," + std::string(1000, 'x'),
    };
    for (const std::string& in : inputs) {
        SCPIParser p;
        // Not the mode a new parser starts in, so a reset would be noticed too. parseLine() is not
        // among the calls below: a line such as "Invalid command" does change the mode.
        p.currentMode = MeterMode::Period;
        SCPIParser::PSUAllInfo info;
        SCPIParser::DMMConfResult conf;
        double v = 0;
        std::string id = "unchanged";
        // data() and size() pass embedded NULs along, where a C string would end at the first one.
        EXPECT_FALSE(p.parsePSUAllInfo(in.data(), in.size(), info));
        EXPECT_FALSE(p.parseDMMConf(in.data(), in.size(), conf));
        EXPECT_FALSE(p.parsePSUValue(in.data(), in.size(), v));
        EXPECT_FALSE(p.parseIDN(in.data(), in.size(), id));
        EXPECT_EQ(id, "unchanged");
        EXPECT_EQ(p.currentMode, MeterMode::Period);
    }
}

// Every codec reads and writes numbers the same way under a decimal-comma locale.
TEST(SCPIParser, DecimalCommaLocaleChangesNothing) {
    // Under such a locale strtod() and printf() use a comma, so code relying on them would read
    // "1.5" as 1 and write 1.36 as "1,36".
    testenv::DecimalCommaLocale locale;
    // On a machine without such a locale the checks would pass and prove nothing, so the test is
    // skipped.
    if (!testenv::decimalCommaActive()) GTEST_SKIP() << "no decimal-comma locale available";

    SCPIParser p;
    MeasurementData d;
    ASSERT_TRUE(p.parseLine("+1.23456E+00\r\n", len("+1.23456E+00\r\n"), d));
    EXPECT_EQ(d.value, 1.23456);
    ASSERT_TRUE(p.parseLine("2,5", 3, d));
    EXPECT_EQ(d.value, 2); // a comma stays a separator, never a decimal point

    SCPIParser::PSUAllInfo info;
    ASSERT_TRUE(p.parsePSUAllInfo("12.000 1.500 18.000 0 0 0 1 1", len("12.000 1.500 18.000 0 0 0 1 1"), info));
    EXPECT_EQ(info.current, 1.5);
    SCPIParser::DMMConfResult conf;
    ASSERT_TRUE(p.parseDMMConf("VOLT:DC,1.2345E+00V", len("VOLT:DC,1.2345E+00V"), conf));
    EXPECT_EQ(conf.value, 1.2345);
    EXPECT_EQ(cFormat("%.2f", 1.36), "1.36");

    const uint16_t rd6006[4] = {60060, 0, 12345, 136};
    // A comma in the version would also add a fifth field to this comma-separated text.
    EXPECT_EQ(RidenModbus::makeDeviceIdString(rd6006), "Riden,RD6006,00012345,1.36");

    double current = 0;
    double voltage = 0;
    // The outputs are current first, then voltage, the reverse of their order in the JSON text;
    // the two values differ, so a mix-up would show.
    ASSERT_TRUE(UulJsonMeter::parseTelemetryFields("{\"voltage\": 5.12, \"current\": 0.25}", current, voltage));
    EXPECT_EQ(current, 0.25);
    EXPECT_EQ(voltage, 5.12);
}
