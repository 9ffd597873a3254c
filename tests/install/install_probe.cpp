// Loads the plug-in at the path given the way the key-carrier host does,
// checks that the library loaded is that file, and opens its message
// catalog through the plug-in's own opener, which must find it where the
// package installs it with the caller's locale settings: every model's
// carrier texts must be there.
#include "StandInHost.h"
#include "util.h"

#include <dlfcn.h>
#include <nl_types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Prints the reason to stderr and returns 1, so that main can pass the result straight back as its
// exit status.
int fail(const std::string& what)
{
    std::fprintf(stderr, "install_probe: %s\n", what.c_str());
    return 1;
}

// Resolves symbolic links and relative parts. Returns an empty string when realpath fails.
std::string realPath(const char* p)
{
    char buffer[PATH_MAX];
    return realpath(p, buffer) ? std::string(buffer) : std::string();
}

}  // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the plug-in path, is required.
    if (argc != 2)
        return fail("usage: install_probe PLUGIN");
    const std::string file = argv[1];
    try {
        standin::Plugin plugin(file);

        Dl_info info{};
        // dladdr on an exported symbol names the file that the symbol was loaded from. That name
        // is compared with the argument only after both are resolved by realPath.
        if (!dladdr(plugin.symbol("vikart_info_instance"), &info) || !info.dli_fname)
            return fail("dladdr found no library");
        if (realPath(info.dli_fname) != realPath(file.c_str()))
            return fail(std::string("loaded ") + info.dli_fname + " instead of " + file);

        // -1 is catopen's failure value. Here it also marks "not opened yet", so only the first
        // carrier's resource opens the catalog.
        nl_catd catalog = reinterpret_cast<nl_catd>(-1);
        for (const std::string& function : standin::Plugin::mediaFunctions()) {
            standin::Carrier carrier(plugin.model(function));
            TSupSysInfoInstance_ instance{};
            instance.size = sizeof instance;
            // size is filled in before the call, as is done for every record passed to a carrier.
            if (carrier.call(SUPSYS_FUN_INSTANCE, nullptr, &instance) != 0 || !instance.resource)
                return fail(function + ": no resource record");
            const TVikartResource* resource = static_cast<const TVikartResource*>(instance.resource);
            if (catalog == reinterpret_cast<nl_catd>(-1)) {
                catalog = resource->catalog->open();
                // The failure message reports NLSPATH and LANG, the caller settings under which
                // the opener looks for the catalog.
                if (catalog == reinterpret_cast<nl_catd>(-1))
                    return fail(std::string("no message catalog found with NLSPATH ") +
                                (getenv("NLSPATH") ? getenv("NLSPATH") : "unset") + " and LANG " +
                                (getenv("LANG") ? getenv("LANG") : "unset"));
            }
            TSupSysInfoIDSBlock_ ids{};
            ids.size = sizeof ids;
            if (carrier.call(SUPSYS_FUN_IDS_BLOCK, nullptr, &ids) != 0 || !ids.triplets)
                return fail(function + ": no IDS record");
            const TVikartIdsTriplet* t = static_cast<const TVikartIdsTriplet*>(ids.triplets);
            for (std::uint32_t i = 0; i < ids.count; ++i) {
                // Each triplet's message number is looked up in set 1. The default is null, so an
                // absent message yields null rather than a fallback text.
                const char* text = catgets(catalog, 1, static_cast<int>(t[i].message), nullptr);
                if (!text || !*text)
                    return fail(function + ": message " + std::to_string(t[i].message) + " missing");
            }
        }
        // Reached only when every carrier's resource and messages were found.
        catclose(catalog);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    std::printf("install_probe: %s and its catalog are usable\n", file.c_str());
    return 0;
}
