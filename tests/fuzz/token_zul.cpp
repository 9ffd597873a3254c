// The Zul family (Zul16 and Zul32 models) through a replayed card.
#include "common/TokenDriver.h"

FUZZ_TOKEN_MODELS(libapdu::AppletZul, 1, 2)
