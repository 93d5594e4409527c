// A private X server for a whole test program that runs the real web
// engine, with private HOME/XDG folders and the settings the engine needs
// there (X11, no accessibility bus, software rendering); and a main-loop
// pump with a hang guard.
#pragma once

#include <string>

// Registers the display as a global test environment; call at namespace
// scope (its answer only forces the call).
bool WebKitDisplay_Register();

// Runs the main loop until done is set, or a minute has gone (a hang guard,
// not a measurement); fails the test when done is still false.
void PumpUntil(const bool &done);

// A member of the flat JSON object a test page reports: a string's text, any
// other value as written, "<missing>" when the page did not set it.
std::string PageReport_Field(const std::string &json, const std::string &name);
