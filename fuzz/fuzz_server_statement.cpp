// Any statement for either gateway field: the filter answers without deep recursion, and what
// it lets through carries only values of the expected shapes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ServerRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* field : {"query", "rquery"}) {
        const auto m = server::matchStatement(field, text);
        if (!m) continue;
        if (text.size() > server::kMaxStatementLength) std::abort();
        if (m->kind == server::AllowedStatement::Kind::Select) {
            if (m->model.empty() || m->model.size() > 16) std::abort();
        } else if (!server::isCalendarDate(m->date) || m->serial < 0 || m->serial > 99999999) {
            std::abort();
        }
    }
    return 0;
}
