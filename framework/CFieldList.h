// Owns one field list for the length of a scope.
#pragma once

#include "framework/UFieldData.h"

class CFieldList {
public:
    CFieldList() : list_(UFieldData::New()) {}
    ~CFieldList() { UFieldData::Dispose(list_); }
    CFieldList(const CFieldList&) = delete;
    CFieldList& operator=(const CFieldList&) = delete;

    TFieldData Get() const { return list_; }
    operator TFieldData() const { return list_; }

private:
    TFieldData list_;
};
