/*
 * Reports the exception in flight, by mangled type name and what() when it is a std::exception,
 * then aborts.
 */
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

namespace fuzz {

void foreignException(const char* where)
{
    const char* what = "";
    const std::type_info* type = abi::__cxa_current_exception_type();
    try {
        // Rethrowing needs a current exception, so this must run inside a catch block; otherwise
        // std::terminate is called.
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "==fuzz== foreign exception %s (%s) left %s\n", type ? type->name() : "?", what, where);
    std::abort();
}

}  // namespace fuzz
