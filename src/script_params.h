// Script parameters: the references ${name}, ${name:-default} and
// $((expression)) of a script, their values (from define= on the command
// line, a default in the script, or the run's number of workers), and the
// script with the values put in, which the parser then reads. Values hold no
// blank, brace, semicolon, quote, backslash, '#', '*' or line end, so that
// none changes where a word, an entry or a line ends, or opens a literal or
// a comment; the parser checks each one where it lands (script.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr int PARAM_NAME_MAX = 63;    // characters of a parameter's name
constexpr int PARAM_VALUE_MAX = 255;  // characters of a value
constexpr int DEFINES_MAX = 32;       // define= arguments of one command line
constexpr int DEFINE_TEXT_SIZE = PARAM_NAME_MAX + 1 + PARAM_VALUE_MAX + 1;  // NAME=VALUE and its NUL
// The parameter whose value is the run's number of workers: degree, times
// the nodes of a fleet.
constexpr const char* PARAM_WORKERS = "workers";

// Where a parameter's value comes from.
enum class ParamSource : uint8_t {
  Default,      // ${name:-default} in the script
  CommandLine,  // define=name=value
  Workers,      // the run's number of workers (degree=, node=)
};

struct ScriptParam {
  std::string name;   // as its first reference writes it; names compare in any case
  std::string value;
  ParamSource source;
  uint32_t line;      // the line of its first reference
};

// One reference, as its value stands in the expanded text.
struct ParamUse {
  size_t at;   // offset of the value in the expanded text
  size_t len;  // bytes of the value
  int param;   // index in ScriptParams::params; -1 for $((…))
  std::string expression;  // $((…)) as written; empty for ${…}
};

struct ScriptParams {
  std::string text;                 // the script with every reference replaced by its value
  std::vector<ScriptParam> params;  // every name the script refers to, in the order of first reference
  std::vector<ParamUse> uses;       // every reference, in the order of the text

  // The first reference whose value overlaps [from, to) of `text`; null when none.
  const ParamUse* useIn(size_t from, size_t to) const;
  // Where a value came from, for a note: "the parameter 'n' (n=abc from define=)"
  // or "$((n + 1)) (n=abc from define=)".
  std::string origin(const ParamUse& use) const;
};

// Why a script's parameters cannot be put in: the line of the script (0
// for a define= of the command line) and what is wrong.
struct ParamError {
  uint32_t line;
  std::string text;
};

// Puts the parameters into the `len` bytes of `script`: every reference is
// replaced by its value. `defines` are the command line's define= texts
// (NAME=VALUE); `workers` the run's number of workers. True with `out`
// filled, or false with every reason why not in `errors`.
bool expandScriptParams(const char* script, size_t len, std::span<const std::string> defines, uint32_t workers,
                        ScriptParams* out, std::vector<ParamError>* errors);

// A value that may stand in a statement's text outside quotes: a number
// (-12, 3.5, 1e6) or a bare identifier (sbtest1, id).
bool isNumberOrIdentifier(const char* p, size_t len);

// The words of ParamSource, as check=1 and the results show them.
const char* paramSourceName(ParamSource source);
