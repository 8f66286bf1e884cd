#pragma once

// The six protection settings as last saved (or loaded at start-up): what the protections
// act on, as opposed to what the check boxes show before "Save Settings" is pressed.
struct ProtectionSettings
{
    bool realTime = false; // P1 "Real Time Protection"
    bool usb = false; // P2 "USB Protection"
    bool mail = false; // P3 "Mail Protection"
    bool maliciousUrl = false; // P4 "Malicious URL Protection"
    bool ransomware = false; // P5 "RansomWare Protection"
    bool blockUsb = false; // P6 "Block USB"
};
