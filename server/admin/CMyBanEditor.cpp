/*
 * Edits a ban list through two text fields that mirror the selected entry. WriteBack stores the
 * fields into that entry and ShowSelected loads them from it, so a change of selection has to run
 * them in that order.
 */
#include "server/admin/CMyBanEditor.h"

#include "store/CMyBanAddress.h"

// The typed text goes to the added entry, not to the one selected before. An address that does not
// parse becomes 0 in a new entry.
void CMyBanEditor::Add(std::string_view now) {
    std::optional<uint32_t> address = CMyBanAddress::Parse(addressField);
    if (entries_.size() < kMaxEntries) {
        SBanEntry entry;
        entry.enabled = true;
        entry.address = address.value_or(0);
        entry.date.Assign(now);
        if (!reasonField.empty()) entry.reason.Assign(reasonField);
        entries_.push_back(entry);
        selected_ = entries_.size() - 1;
    } else {
        SBanEntry& first = entries_.front();
        first.enabled = true;
        if (address) first.address = *address;
        first.reason.Assign(reasonField);
        selected_ = 0;
    }
    ShowSelected();
}

void CMyBanEditor::Delete() {
    if (!selected_ || *selected_ >= entries_.size()) return;
    entries_.erase(entries_.begin() + long(*selected_));
    addressField.clear();
    reasonField.clear();
    if (entries_.empty()) {
        selected_.reset();
        return;
    }
    // The index now points at the entry that followed; deleting row 2 of three steps back to row
    // 1.
    if (*selected_ >= entries_.size()) selected_ = entries_.size() - 1;
    ShowSelected();
}

void CMyBanEditor::Select(std::optional<size_t> row) {
    // Reselecting the same row leaves unsaved typing in the fields.
    if (row == selected_) return;
    WriteBack();
    selected_ = (row && *row < entries_.size()) ? row : std::nullopt;
    ShowSelected();
}

void CMyBanEditor::ClickCheck(size_t row, bool alt) {
    if (row >= entries_.size()) return;
    Select(row);
    // Alt gives every entry the clicked row's new state.
    if (alt) {
        bool flag = !entries_[row].enabled;
        for (SBanEntry& entry : entries_) entry.enabled = flag;
    } else {
        entries_[row].enabled = !entries_[row].enabled;
    }
}

void CMyBanEditor::WriteBack() {
    if (!selected_ || *selected_ >= entries_.size()) return;
    SBanEntry& entry = entries_[*selected_];
    // Text that does not parse keeps the old address, though the reason is still stored.
    if (std::optional<uint32_t> address = CMyBanAddress::Parse(addressField))
        entry.address = *address;
    entry.reason.Assign(reasonField);
}

void CMyBanEditor::ShowSelected() {
    if (!selected_) {
        addressField.clear();
        reasonField.clear();
        return;
    }
    const SBanEntry& entry = entries_[*selected_];
    addressField = CMyBanAddress::Text(entry.address);
    reasonField = entry.reason.Str();
}
