#pragma once
// Ready-made questions about the kosp system itself, asked of its servers.

// Splits a full property name (at most 256 characters) into device and
// property: at '[' ("/CTX/SRV/DEV[PRP]": device at most 132 characters,
// property the text up to ']', at most 64) or else at the last '/'
// (property at most 64, device at most 192). device needs 193 bytes,
// property 65; both come back terminated. With historySuffix set, a
// property that carries no ".HIST" or ".HST" and is shorter than 60
// characters, of a device that does not name "HISTORY", gets ".HST" (the
// local history) appended. 0, 20 for a null argument, 5 without '[' or '/'.
int parseFullDeviceName(const char* fullName, char* device, char* property, int historySuffix);
