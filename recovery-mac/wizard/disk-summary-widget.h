// The read-only picture of the local disks as they will be after the
// restore (summary page): one box per container, in it one box per volume,
// group or free part, as wide as its share; hovering a box shows its name and size.
#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "recovery-mac/disk-info/mapping-display.h"

struct DiskSummaryWidgetConfig {
    int width = 680;  // pixels before DPI scaling
};

class VolumeFrame : public QFrame {
    Q_OBJECT
public:
    VolumeFrame(const VolumeOrVGRestored& record, const DiskSummaryWidgetConfig& config, int width,
                QWidget* parent = nullptr);
    ~VolumeFrame() override;

    void setDeviceName(std::string name) { m_deviceName = std::move(name); }
    const VolumeOrVGRestored& record() const { return m_record; }
    QWidget* tooltipWindow() const { return m_tooltip; }

signals:
    void sigUpdateDiskDisplayLayout(int diskNumber);

protected:
    bool event(QEvent* event) override;

private:
    void initializeTooltip(const QStringList& lines);

    DiskSummaryWidgetConfig m_config;
    VolumeOrVGRestored m_record;
    QPointer<QWidget> m_tooltip;
    std::string m_deviceName;
};

class DiskFrame : public QFrame {
    Q_OBJECT
public:
    DiskFrame(const APFSContainerRestored& container, const DiskSummaryWidgetConfig& config, QFrame* parent = nullptr);

    int getDiskNumber() const { return m_container.disk_number; }
    // In drawing order: by offset, then by record.
    QList<VolumeFrame*> boxes() const;
    int rowCount() const { return m_rowCount; }

private:
    DiskSummaryWidgetConfig m_config;
    APFSContainerRestored m_container;
    std::map<std::pair<uint64_t, size_t>, VolumeFrame*> m_boxes;
    int m_rowCount = 0;
};

class DiskSummaryWidget : public QWidget {
    Q_OBJECT
public:
    explicit DiskSummaryWidget(const DiskSummaryWidgetConfig& config, QWidget* parent = nullptr);

    const QList<DiskFrame*>& frames() const { return m_frames; }

private:
    DiskSummaryWidgetConfig m_config;
    QList<DiskFrame*> m_frames;
};
