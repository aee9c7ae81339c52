// Telling options from paths on the command line. The shell has already split
// and unquoted the arguments, so a path such as "/home/a" and an option such as
// "/log" both begin with "/": a name the program knows is an option, anything
// else that looks like a path (or exists) is a path.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace trx {

enum class ArgKind {
  kOption,         // a known option; see ClassifiedArg::option
  kUnknownOption,  // looks like an option but names none ("... is not recognized")
  kPath,           // a source or destination path
  kEndOfOptions,   // a bare "--": every later argument is a path
};

struct ClassifiedArg {
  ArgKind kind;
  // For kOption: the option in its "/name[=value]" form ("--name=v" becomes "/name=v").
  std::string option;
};

// Classifies one argument: "--" ends the options; "--name[=v]" is the option
// "/name[=v]"; "/name[=v]" with a known name is an option; an unknown "/name"
// whose name is empty or holds "/", or which exists (lstat), is a path; any other
// "/name" is an unknown option; everything else is a path.
ClassifiedArg ClassifyArg(std::string_view arg);

// True when name (the text between "/" and the first "=") is an option this
// build offers, ignoring case.
bool IsKnownOptionName(std::string_view name);

// Every option name this build offers, without the leading "/" (the manual page and the shell
// completion are checked against it).
std::span<const std::string_view> KnownOptionNames();

}  // namespace trx
