// The two columns of the container mapping page: a column of container boxes
// built from the plan's pictures, each box a list of 30-pixel rows. Rows turn
// clicks into hub signals; the page changes the plan and rebuilds the target
// column.
#pragma once

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <utility>

#include "recovery-mac/disk-info/mapping-display.h"
#include "recovery-mac/wizard/meta-types.h"
#include "tarvkel-qt/tarvbutton.h"

// Menu action data: where a record moves to, and Remove (true) or Reset (false).
using MoveToContainerData = std::pair<VolumeOrVG, QString>;
using RemoveVolumeData = std::pair<VolumeOrVG, bool>;
Q_DECLARE_METATYPE(MoveToContainerData)
Q_DECLARE_METATYPE(RemoveVolumeData)

// The row's text: "name (size)" of a volume or of a group's system volume.
QString mappingRecordName(const VolumeOrVG& item);
QString mappingRecordSize(const VolumeOrVG& item);

class VolumeMappingFrame : public QFrame {
    Q_OBJECT
public:
    explicit VolumeMappingFrame(const VolumeOrVGRestored& record, QWidget* parent = nullptr);

    const VolumeOrVGRestored& record() const { return m_record; }
    TarvCheckBox* checkBox() const { return m_checkBox; }
    // The move or local button, the information icon, or null.
    QWidget* control() const { return m_control; }
    QMenu* menu() const { return m_menu; }

signals:
    void sigVolumeSourceChecked(const VolumeOrVG& source, const std::string& container, bool checked);
    void sigMoveToContainer(QAction* action);

private slots:
    void slotCheckBoxClicked(bool checked);
    void slotMoveSourceToContainer(QAction* action);

private:
    void initializeCheckbox();
    void initializeControlInfo();
    void initializeSourceControl();
    void initializeLocalControl();

    VolumeOrVGRestored m_record;
    TarvCheckBox* m_checkBox = nullptr;
    QWidget* m_control = nullptr;
    QMenu* m_menu = nullptr;
};

class DiskMappingFrame : public QFrame {
    Q_OBJECT
public:
    DiskMappingFrame(const APFSContainerRestored& container, bool source, QFrame* parent = nullptr);

    void update(const APFSContainerRestored& container);
    int getDiskNumber() const { return m_container.disk_number; }
    const QList<VolumeMappingFrame*>& rows() const { return m_rows; }
    // Null in the source column.
    QLabel* usageLabel() const { return m_usage; }

private:
    void buildRows();

    APFSContainerRestored m_container;
    bool m_source = false;
    QLabel* m_usage = nullptr;
    QVBoxLayout* m_rowLayout = nullptr;
    QList<VolumeMappingFrame*> m_rows;
};

class DiskMappingWidget : public QWidget {
    Q_OBJECT
public:
    explicit DiskMappingWidget(bool source, QWidget* parent = nullptr);

    void updateDiskLayout();
    const QList<DiskMappingFrame*>& frames() const { return m_frames; }

private slots:
    void slotUpdateDiskDisplayLayout();

private:
    void initializeDiskLayout();
    void addFrames();

    bool m_source = false;
    QVBoxLayout* m_inner = nullptr;
    QList<DiskMappingFrame*> m_frames;
};
