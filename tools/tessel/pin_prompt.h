// The PIN of a token, asked of the person at the terminal as pkcs11-tool
// asks it: on /dev/tty, without echo.
#ifndef TESSEL_TOOL_PIN_PROMPT_H
#define TESSEL_TOOL_PIN_PROMPT_H

#include <optional>
#include <string>

#include "uri.h"

namespace tool {

// The PIN typed for `tokenName`, or nothing when the tool does not run on a
// terminal (standard input is no terminal, or there is no /dev/tty) or
// nothing was typed.  Echo is off while it is typed and restored on every
// way out, a signal's included.  The PIN is shown and logged nowhere.
std::optional<tessel::pkcs11::Pin> askPinAtTerminal(const std::string& tokenName);

}  // namespace tool

#endif
