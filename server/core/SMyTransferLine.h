// One transfer as client information shows it: the files feature makes the
// lines (CMyTransfers), the users feature writes them into the information
// text (CMyClientInfo), and the context passes them between the two.
#pragma once

#include <cstdint>

#include "framework/PString.h"

struct SMyTransferLine {
    PStr31 name;           // the requested name
    uint32_t size = 0;     // bytes in all
    uint32_t percent = 0;  // progress, 0 to 100
};
