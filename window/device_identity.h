// Reading device identities: comma-separated texts in the form of a SCPI
// identification reply (maker, model, serial, version). Pure functions.
#pragma once

#include <string>

// Every CR and LF removed, then the blanks and tabs at both ends.
std::string sanitizeConfigOneLineValue(std::string text);
// Field 2 (after "UNI-T " for UNI-T replies), blanks, CR and LF trimmed.
std::string extractModelName(const std::string& identity);
// Field 3, trimmed; empty with fewer than two commas.
std::string ridenSerialField(const std::string& identity);
bool ridenDeviceIdIsRd60xxFamily(const std::string& identity);
void normalizeLegacy2UulSyntheticId(std::string& identity);
// The same instrument: equal ignoring case and line breaks, or same model and serial.
bool deviceIdBindMatch(const std::string& bindIdentity, const std::string& identity);
