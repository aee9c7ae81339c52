// The "Hit Anykey" wait that keeps a console window of its own from vanishing.
#pragma once

namespace trx {

// The prompt written to standard error before the wait.
inline constexpr char kHitAnyKeyText[] = "\n Hit Anykey...\n";

// True when a key wait makes sense: standard input and output are terminals and
// this process leads its session (the terminal would close with it).
bool KeyWaitWanted();

// When KeyWaitWanted(): writes the prompt to standard error and waits for one
// byte from the terminal in raw mode (no line buffering, no echo), then restores
// the terminal settings. A SIGINT, SIGTERM or SIGHUP during the wait also ends it:
// the terminal is restored first and the signal is then raised again, so it takes
// its ordinary course (the event loop reads it, or it ends the process).
// Returns true when it waited, false when no wait was wanted or the terminal
// could not be switched (no wait then).
bool WaitForAnyKey();

}  // namespace trx
