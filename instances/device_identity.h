// Reading device identities: comma-separated texts in the form of a SCPI
// identification reply (maker, model, serial, version). Pure functions.
#pragma once

#include <string>

// Every CR and LF removed, nothing else: what a text setting keeps of its value
// so it stays on its line (blanks at its ends belong to it, as in a folder name).
std::string removeLineBreaks(const std::string& text);
// Every CR and LF removed, then the blanks and tabs at both ends.
std::string sanitizeConfigOneLineValue(std::string text);
// Field n (1-based) between commas, as it stands; the last field runs to the
// end. Empty when the text has fewer than n - 1 commas.
std::string identityField(const std::string& identity, int n);
// Field 2, blanks, CR and LF trimmed; of a reply that starts with "UNI-T " and
// the model (not the maker's name, "UNI-T Technologies"), that model.
std::string extractModelName(const std::string& identity);
// Field 3, trimmed; empty with fewer than two commas.
std::string ridenSerialField(const std::string& identity);
bool ridenDeviceIdIsRd60xxFamily(const std::string& identity);
void normalizeLegacy2UulSyntheticId(std::string& identity);
// The same instrument: equal ignoring case and line breaks, or same model and serial.
bool deviceIdBindMatch(const std::string& bindIdentity, const std::string& identity);
// The model, or the whole identity on one line when it has no model field.
std::string deviceModelForDisplay(const std::string& identity);
// Letters, digits and '-' stay; blanks, tabs, CRs and LFs go; every other byte
// becomes '_'; "unknown" when nothing is left. Never holds '/' or '.'.
std::string sanitizeConfigKey(const std::string& text);
// The file name (no folder) of a device's own settings profile: shared names for
// the meters that make up their identity and for Siglent-type meters, else
// ".ravlet-" + model + "-" + serial + ".conf", always a plain name in the home
// folder that no instance's settings file can have.
std::string deviceProfileFileName(const std::string& identity);
// The name an earlier version gave the profile of this identity, when it was
// another ("UNI-T Technologies,UT8805E,..." was keyed by "Technologies");
// empty otherwise.
std::string formerDeviceProfileFileName(const std::string& identity);
