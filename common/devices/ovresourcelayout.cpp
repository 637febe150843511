/*
 * Converts layout text to a grid of cells and back, and hands out the shared default layouts. A
 * grid keeps its cells row by row in one list whose length is width times height. The constructor
 * fixes that length, and position lookups depend on it. fromString() builds the grid from the size
 * first and only then fills in the channels.
 */
#include "devices/ovresourcelayout.h"

#include <QtCore/QStringList>

#include "foundation/ovprocessinstance.h"

namespace {

OvProcessInstance<const OvDefaultResourceVideoLayout> s_defaultVideoLayout;
OvProcessInstance<const OvEmptyResourceAudioLayout> s_emptyAudioLayout;

// Zero is accepted and gives a grid without cells.
bool acceptableSize(const QSize &size)
{
    if (size.width() < 0 || size.height() < 0)
        return false;
    // Widened before multiplying: 65536 x 65536 overflows a 32-bit int, but as qint64 it is
    // 4294967296 and is refused.
    return qint64(size.width()) * size.height() <= OvCustomResourceVideoLayout::kMaxCells;
}

} // namespace

const OvDefaultResourceVideoLayout *OvDefaultResourceVideoLayout::instance()
{
    return s_defaultVideoLayout.get();
}

const OvEmptyResourceAudioLayout *OvEmptyResourceAudioLayout::instance()
{
    return s_emptyAudioLayout.get();
}

// m_size has to stay declared before m_channels, because the list length is computed from the size
// already checked.
OvCustomResourceVideoLayout::OvCustomResourceVideoLayout(const QSize &size):
    m_size(acceptableSize(size) ? size : QSize(1, 1)),
    m_channels(m_size.width() * m_size.height(), 0)
{
}

int OvCustomResourceVideoLayout::channelCount() const
{
    return m_size.width() * m_size.height();
}

QPoint OvCustomResourceVideoLayout::position(int channel) const
{
    const int index = m_channels.indexOf(channel);
    // A grid without cells leaves here too, before the division by a zero width. Otherwise, with
    // width 3, index 5 gives column 2 and row 1. The first cell wins when several show the
    // channel.
    if (index < 0)
        return QPoint(0, 0);
    return QPoint(index % m_size.width(), index / m_size.width());
}

QString OvCustomResourceVideoLayout::toString() const
{
    QStringList sensors;
    sensors.reserve(m_channels.size());
    for (int channel: m_channels)
        sensors << QString::number(channel);
    return QStringLiteral("width=%1;height=%2;sensors=%3")
        .arg(m_size.width()).arg(m_size.height()).arg(sensors.join(QLatin1Char(',')));
}

void OvCustomResourceVideoLayout::setChannel(int cell, int channel)
{
    if (cell < 0 || cell >= m_channels.size())
        return;
    m_channels[cell] = channel;
}

int OvCustomResourceVideoLayout::channel(int cell) const
{
    return m_channels.value(cell, 0);
}

OvCustomResourceVideoLayout *OvCustomResourceVideoLayout::fromString(const QString &text)
{
    int width = 1;
    int height = 1;
    QStringList sensors;
    for (const QString &part: text.split(QLatin1Char(';'))) {
        const QStringList pieces = part.split(QLatin1Char('='));
        if (pieces.size() < 2)
            continue;
        if (pieces[0] == QLatin1String("width"))
            width = pieces[1].toInt();
        else if (pieces[0] == QLatin1String("height"))
            height = pieces[1].toInt();
        else if (pieces[0] == QLatin1String("sensors"))
            sensors = pieces[1].split(QLatin1Char(','));
    }

    const QSize size(width, height);
    auto *layout = new OvCustomResourceVideoLayout(size);
    // A hostile size falls back to the default arrangement: one cell showing
    // channel 0, whatever the sensor list says.
    if (!acceptableSize(size))
        return layout;
    // A list of the wrong length is harmless to the grid: for 2 x 2 cells, "3,4" gives 3, 4, 0, 0,
    // and a fifth entry would be dropped.
    const int cells = layout->m_channels.size();
    for (int i = 0; i < sensors.size() && i < cells; ++i)
        layout->m_channels[i] = sensors[i].toInt();
    return layout;
}
