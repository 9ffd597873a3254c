// The T5 token through a replayed card; its status words come low byte
// first, as the card sends them.
#include "common/TokenDriver.h"

FUZZ_TOKEN_MODELS(libapdu::AppletT5, 0)
