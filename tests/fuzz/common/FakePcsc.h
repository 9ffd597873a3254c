// PC/SC as the desktop program's communicator sees it, in process: the
// SCard* calls it makes are defined here and win over pcsc-lite's at link
// time. Every exchange goes to `transmit`; the other calls answer the
// results set here. QThread::msleep is a no-op too, so probing a token does
// not wait.
#ifndef TESTS_FUZZ_FAKEPCSC_H
#define TESTS_FUZZ_FAKEPCSC_H

#include "FuzzInput.h"

#include <PCSC/winscard.h>

#include <functional>

namespace fakepcsc {

// The answer to one command, at most `room` bytes; the result is the
// PC/SC code SCardTransmit returns.
extern std::function<LONG(const fuzz::Bytes& command, std::size_t room, fuzz::Bytes& answer)> transmit;

extern LONG establishResult;
extern LONG connectResult;
extern LONG beginResult;
extern LONG endResult;
extern DWORD protocol;

// Probes the token in the fake reader and reads its information, as the
// program's window does. The program's own Exception is left to the caller.
void readTokenInfo();

}  // namespace fakepcsc

#endif
