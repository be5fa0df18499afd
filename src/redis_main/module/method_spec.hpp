// What one row of the method table holds (module/method_table.hpp has the rows), for the files
// that read rows without needing the table itself.
#pragma once

#include "module/state.hpp"

#include <array>
#include <cstdint>

namespace zrm {

inline constexpr int kMaxParams = 4;

// The built-in type a parameter's argument must have exactly (not a subclass), if any.
enum class ExactTypeTest : std::uint8_t { none, list, dict };

[[nodiscard]] constexpr const char *
exact_type_name(ExactTypeTest test) noexcept
{
    return test == ExactTypeTest::list ? "list" : "dict";
}

struct MethodSpec {
    Name id;               // the method's name in ZRM_NAMES
    const char *name;      // its text, the bare method name used in every message
    const char *qualname;  // "ZenvikRedisMain." and the name
    const char *function;  // "redis_main.ZenvikRedisMain." and the name: its traceback entries
    const char *doc;       // the signature line, made from the parameters
    std::array<Name, kMaxParams> params;
    int req;          // positional parameters without a default, self counted
    int max;          // all parameters, self counted
    bool db_default;  // the last parameter is db=0
    int exact_index;  // parameter carrying the exact-type test, or -1
    ExactTypeTest exact;
    vectorcallfunc vectorcall;  // the method object's vectorcall: binding, then the body
};

}  // namespace zrm
