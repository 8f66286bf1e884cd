#include "atomicfile.h"

#include <QSaveFile>

namespace Platform {

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *message)
{
    QSaveFile out(path);
    // QSaveFile::commit() reports success when only its final flush fails (a full disk with
    // the whole content still in its buffer) and then puts an empty file in place: the flush
    // is checked on its own first.
    if (out.open(QIODevice::WriteOnly) && out.write(content) == content.size() && out.flush() && out.commit())
        return true;
    if (message)
        *message = out.errorString();
    out.cancelWriting();
    return false;
}

} // namespace Platform
