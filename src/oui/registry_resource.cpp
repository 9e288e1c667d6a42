// The registry resource (tools/gen_oui_registry.py writes it) assembled into read-only data,
// so the server reads nothing from disk to name manufacturers. TALLOW_OUI_REGISTRY_PATH is
// the absolute path of the JSON file; CMake rebuilds this object when the file changes.
#include <string_view>

#include "oui/lookup.h"

#ifndef TALLOW_OUI_REGISTRY_PATH
#error "TALLOW_OUI_REGISTRY_PATH must name the registry resource"
#endif

__asm__(
    ".pushsection .rodata.tallow_oui_registry,\"a\",@progbits\n"
    ".balign 16\n"
    ".type tallow_oui_registry_begin, @object\n"
    "tallow_oui_registry_begin:\n"
    ".incbin \"" TALLOW_OUI_REGISTRY_PATH "\"\n"
    "tallow_oui_registry_end:\n"
    ".byte 0\n"
    ".size tallow_oui_registry_begin, . - tallow_oui_registry_begin\n"
    ".popsection\n");

extern "C" {
extern const char tallow_oui_registry_begin[];
extern const char tallow_oui_registry_end[];
}

namespace tallow::oui {

std::string_view ouiDatabaseJSON() {
  return {tallow_oui_registry_begin, static_cast<std::size_t>(tallow_oui_registry_end - tallow_oui_registry_begin)};
}

}  // namespace tallow::oui
