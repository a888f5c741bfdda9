// The options dialog's working copy of the permanent ban list: edited freely
// while the dialog is up, made the list only when the options are saved
// (Cancel drops it). The two ban fields under the list (an address and a
// reason) belong to the selected entry.
//
// Rules:
//   Add     with fewer than 500 entries appends an enabled entry with the
//           address parsed from the field (0.0.0.0 when it does not parse),
//           the date of now and the reason when one was typed, and selects
//           it; with 500 entries the first entry is enabled and takes the
//           address (when it parses) and the reason, keeping its date. The
//           fields are the new entry's: they are not written back into the
//           entry selected before, so Add after Add makes two entries
//   Delete  removes the selected entry and selects the one that takes its
//           place (or the last one)
//   Select  writes the fields back into the entry selected before (an
//           address that does not parse leaves its address as it was), then
//           the new entry's address and reason fill the fields
//   Check   a click in a row's check box selects the row and flips its
//           enabled flag; with Alt every entry takes the opposite of the
//           clicked entry's flag
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/CMyBanFile.h"

class CMyBanEditor {
public:
    static constexpr size_t kMaxEntries = CMyBanFile::kMaxEntries;

    explicit CMyBanEditor(std::vector<SBanEntry> entries) : entries_(std::move(entries)) {}

    const std::vector<SBanEntry>& Entries() const { return entries_; }
    std::optional<size_t> Selected() const { return selected_; }

    // The ban fields as the dialog shows them.
    std::string addressField;  // at most 15 characters
    std::string reasonField;   // at most 63 characters

    // `now` is the date text of a new entry (UDateTime::FormatNow).
    void Add(std::string_view now);
    void Delete();
    // Selects row (none: nothing selected), writing the fields back first.
    void Select(std::optional<size_t> row);
    void ClickCheck(size_t row, bool alt);
    // Writes the fields into the selected entry (before a save).
    void WriteBack();

private:
    void ShowSelected();

    std::vector<SBanEntry> entries_;
    std::optional<size_t> selected_;
};
