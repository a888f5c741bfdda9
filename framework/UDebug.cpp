/*
 * Passes each diagnostic text to one installed observer, or drops it without one.
 */
#include "framework/UDebug.h"

namespace {

UDebug::TObserver gObserver = nullptr;

}  // namespace

namespace UDebug {

void Message(const char* text) {
    if (gObserver != nullptr) gObserver(text);
}

void SetObserver(TObserver observer) {
    gObserver = observer;
}

}  // namespace UDebug
