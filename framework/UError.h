// Texts for errors: the operator-facing description and the id text.
#pragma once

#include <cstdint>
#include <string>

#include "framework/SError.h"

namespace UError {

// The text for (class, code) from the resource file's error-message table;
// without one: "Not enough memory.  Try closing windows." for class 3 code 101,
// otherwise "An unknown error has occured.".
std::string GetText(const SError& error);
// "ID %hi/%hi", "ID %hi/%hi [%li]" with a system error number, and the forms
// with " @ %s #%lu" when a source text is present.
std::string GetIdText(const SError& error);

}  // namespace UError
