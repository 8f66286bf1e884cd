#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstring>

namespace Feeds {

// The longest line of any list the tools read, without its line break: no feed line and no
// line of the tools' own lists comes near it. A longer one is passed over piecewise,
// never collected, so a file that is one endless line costs no more memory than this.
constexpr int kMaxLineBytes = 64 * 1024;

// Hands out complete lines from data that arrives in pieces: onLine(bytes, size) for each
// line without its "\n", onLine(nullptr, -1) for one longer than kMaxLineBytes. onLine
// returns false to stop.
class LineSplitter
{
public:
    template<typename F>
    bool feed(const char *data, qint64 size, F &&onLine)
    {
        const char *end = data + size;
        while (data < end) {
            const char *newline = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
            const char *stop = newline ? newline : end;
            if (!m_overlong && m_carry.isEmpty() && newline) {
                const qint64 length = stop - data;
                if (!(length > kMaxLineBytes ? onLine(nullptr, -1) : onLine(data, int(length))))
                    return false;
            } else if (!m_overlong) {
                m_carry.append(data, int(qMin<qint64>(stop - data, kMaxLineBytes + 1 - m_carry.size())));
                m_overlong = m_carry.size() > kMaxLineBytes;
            }
            if (!newline)
                break;
            if (!m_carry.isEmpty() || m_overlong) {
                if (!flush(onLine))
                    return false;
            }
            data = newline + 1;
        }
        return true;
    }

    // The last line, when the data ended without a line break.
    template<typename F>
    bool finish(F &&onLine)
    {
        return m_carry.isEmpty() && !m_overlong ? true : flush(onLine);
    }

private:
    template<typename F>
    bool flush(F &&onLine)
    {
        const bool go = m_overlong ? onLine(nullptr, -1) : onLine(m_carry.constData(), int(m_carry.size()));
        m_carry.clear();
        m_overlong = false;
        return go;
    }

    QByteArray m_carry;
    bool m_overlong = false;
};

} // namespace Feeds
