/*
 * Shows the ban editor's entries as a flat Qt table, reading them from the editor at every call
 * and keeping no copy. Views therefore learn of an edit only through RowChanged, or through Reload
 * when rows come or go.
 */
#include "server/admin/windows/CMyPermBanList.h"

#include "framework/ui/UQtText.h"
#include "store/CMyBanAddress.h"

int CMyPermBanList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(editor_.Entries().size());
}

int CMyPermBanList::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

QVariant CMyPermBanList::data(const QModelIndex& index, int role) const {
    // An index from before the entries shrank may still be asked for; it gets an empty value.
    if (!index.isValid() || size_t(index.row()) >= editor_.Entries().size()) return {};
    const SBanEntry& entry = editor_.Entries()[size_t(index.row())];
    if (index.column() == colEnabled && role == Qt::CheckStateRole)
        return entry.enabled ? Qt::Checked : Qt::Unchecked;
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case colAddress:
            return QString::fromStdString(CMyBanAddress::Text(entry.address));
        case colDate:
            return UQtText::FromMacRoman(entry.date.View());
        case colReason:
            return UQtText::FromMacRoman(entry.reason.View());
        default:
            return {};
    }
}

QVariant CMyPermBanList::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const kTitles[colCount] = {"", "Address", "Date", "Reason"};
    return QString(kTitles[section]);
}

// Covers the whole row, both end columns included; the number of rows must be unchanged.
void CMyPermBanList::RowChanged(size_t row) {
    Q_EMIT dataChanged(index(int(row), 0), index(int(row), colCount - 1));
}

// The editor has already changed by now; the reset makes views read everything again and drops
// their selection.
void CMyPermBanList::Reload() {
    beginResetModel();
    endResetModel();
}
