#pragma once

// Application-wide settings of the program, made once before the window exists:
// widget style, the names the settings store uses, the window icon.
void applyStartupSettings();
