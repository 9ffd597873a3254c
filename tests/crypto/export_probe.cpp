// Built into a module the way the plug-in takes the toolkit in: hidden by
// default, so only the explicitly exported names are visible.
#include "vkcrypto.h"
