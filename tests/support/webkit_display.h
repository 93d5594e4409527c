// A private X server for a whole test program that runs the real web
// engine, with private HOME/XDG folders and the settings the engine needs
// there (X11, no accessibility bus, software rendering); and a main-loop
// pump with a hang guard.
#pragma once

// Registers the display as a global test environment; call at namespace
// scope (its answer only forces the call).
bool WebKitDisplay_Register();

// Runs the main loop until done is set, or a minute has gone (a hang guard,
// not a measurement); fails the test when done is still false.
void PumpUntil(const bool &done);
