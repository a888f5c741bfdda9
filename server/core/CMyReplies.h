// Refusing a request. A refusal is a reply with error code 1 whose field 100
// (field_ErrorText) holds a text for the user.
#pragma once

#include "framework/SError.h"
#include "framework/UTransact.h"

// The text is made by UText::Format from the format and arguments, at most
// 255 characters.
void ReplyError(TTransactRequest request, const char* format, ...);

// For a failed operation: the formatted text, "\r", the error's text, "\r"
// and its id text, within 1024 bytes, each part cut where the space ends.
void ReplyErrorWithCause(TTransactRequest request, const SError& error, const char* format, ...);
