/*
 * Checks the helpers that split a comma-separated instrument identity, match it against a bound
 * one, recognise a supply family and clean a settings value, using literal strings only.
 */
#include <gtest/gtest.h>

#include <string>

#include "window/device_identity.h"

namespace {

TEST(DeviceIdentity, ModelAndSerialFields) {
    // An empty expectation means the field is absent: without a comma both are empty, with one
    // comma only the serial is.
    const struct {
        const char* identity;
        const char* model;
        const char* serial;
    } rows[] = {
        {"OWON,XDM1041,12345678,V3.7.2\r\n", "XDM1041", "12345678"},
        {"UNI-T Technologies,UT8805E,C210412345,V1.03", "UT8805E", "C210412345"},
        {"UNI-T Technology,UT8804N,C2,V1", "UT8804N", "C2"},
        {"UNI-T UT61E+,1234,5678", "UT61E+", "5678"},
        {"Siglent Technologies,SDM3065X,SDM36GBQ5R0001,3.01.01.10", "SDM3065X", "SDM36GBQ5R0001"},
        {"Riden,RD6006,00012345,1.41", "RD6006", "00012345"},
        {"NoCommasHere (BLE)", "", ""},
        {"Maker, Model ", "Model", ""},
        {"A,B,C", "B", "C"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.identity);
        EXPECT_EQ(extractModelName(row.identity), row.model);
        EXPECT_EQ(ridenSerialField(row.identity), row.serial);
    }
}

TEST(DeviceIdentity, BindMatchAndFamilies) {
    EXPECT_FALSE(deviceIdBindMatch("", "OWON,XDM1041,1,V1"));
    EXPECT_FALSE(deviceIdBindMatch("OWON,XDM1041,1,V1", ""));
    EXPECT_TRUE(deviceIdBindMatch("owon,xdm1041,1,v1", "OWON,XDM1041,1,V1\r\n"));
    // Model and version differ, but maker and serial 77 agree; with both serials empty, a
    // differing version alone prevents the match.
    EXPECT_TRUE(deviceIdBindMatch("OWON,LB1041,77,V1", "OWON,XDM1041,77,V2"));
    EXPECT_FALSE(deviceIdBindMatch("OWON,XDM1041,,V1", "OWON,XDM1041,,V2"));
    EXPECT_TRUE(deviceIdBindMatch("2UUL,2UUL - POWERMAX,p,0", "2UUL,2UUL - POWERMAC,p,0"));
    EXPECT_TRUE(ridenDeviceIdIsRd60xxFamily("Riden,RD6006,00012345,1.41"));
    // The bare prefix RD60 is not enough, and case counts here, unlike in the bind match.
    EXPECT_FALSE(ridenDeviceIdIsRd60xxFamily("Riden,RD60,1,1"));
    EXPECT_FALSE(ridenDeviceIdIsRd60xxFamily("riden,RD6006,1,1"));
    // The inner line break is dropped, not turned into a blank.
    EXPECT_EQ(sanitizeConfigOneLineValue("\t a\nb \r\t"), "ab");
}

} // namespace
