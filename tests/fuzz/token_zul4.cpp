// The Zul4 family (the two K461 models) through a replayed card.
#include "common/TokenDriver.h"

FUZZ_TOKEN_MODELS(libapdu::AppletZul, 3, 4)
