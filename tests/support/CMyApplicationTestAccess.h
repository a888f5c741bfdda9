// The test-only way to change the settings of a running in-process server:
// handlers see them read-only (CMyServerContext), and the operator changes
// them through CMyApplication::ApplyOptions, which also saves them.
#pragma once

#include "server/core/CMyApplication.h"
#include "store/CMyPrefs.h"

class CMyApplicationTestAccess {
public:
    static SMySettings& EditSettings(CMyApplication& app) { return app.settings_; }
};
