// The plug-in is the front end of reader/ and the library taken in whole;
// its entry points live in handlers.cpp.
