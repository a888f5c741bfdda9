// The permanent ban list as the options dialog shows it: one row per entry
// of the working copy (CMyBanEditor.h), in list order, in a 9-point font: a
// check box showing the enabled flag (the first 20 units), the address as
// dotted text (135), the date (130) and the reason (440). A click in the
// check box flips the entry, with Alt every entry; the selected row is
// highlighted.
#pragma once

#include <QAbstractTableModel>

#include "server/admin/CMyBanEditor.h"

class CMyPermBanList : public QAbstractTableModel {
public:
    enum EColumn { colEnabled, colAddress, colDate, colReason, colCount };
    static constexpr int kColumnWidths[colCount] = {20, 135, 130, 440};

    explicit CMyPermBanList(CMyBanEditor& editor) : editor_(editor) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Shows the editor's entries afresh after it changed them.
    void Reload();
    // Shows one entry afresh (its fields were written back into it).
    void RowChanged(size_t row);

private:
    CMyBanEditor& editor_;
};
