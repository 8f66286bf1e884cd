/*
 * Keeps idle handles for reuse under a slot hashed from path, flags and password. take() hands one
 * out only when both slot and identity equal what give() stored. One mutex guards the idle list,
 * and the pool owns a handle only while it is listed there.
 */
#include "esqlitepool_p.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace Esqlite::Internal {

bool identify(const QString &path, FileIdentity *identity)
{
    // QFileInfo tells neither device nor inode, which tell the same file.
    const Platform::FileStatus status = Platform::statusOf(path);
    // On false, *identity is left as it was.
    if (!status.isRegular())
        return false;
    identity->id = status.id;
    identity->size = status.size;
    identity->modifiedNs = status.modifiedNs;
    return true;
}

HandlePool &HandlePool::instance()
{
    static HandlePool pool;
    return pool;
}

HandlePool::~HandlePool()
{
    for (const Idle &idle : m_idle)
        delete idle.handle;
}

Handle *HandlePool::take(const QByteArray &slot, const FileIdentity &identity)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->slot == slot && it->identity == identity) {
            Handle *handle = it->handle;
            // Erased under the same lock as the match, so two threads cannot get one handle; the
            // caller owns it now.
            m_idle.erase(it);
            return handle;
        }
    }
    return nullptr;
}

void HandlePool::give(Handle *handle, const QByteArray &slot, const FileIdentity &identity)
{
    // Deleted only after the lock is released, so that closing a database does not hold up other
    // threads.
    std::vector<Handle *> surplus;
    {
        QMutexLocker lock(&m_mutex);
        // One idle handle per file and password is all a run needs; a stale one goes.
        for (auto it = m_idle.begin(); it != m_idle.end();) {
            if (it->slot == slot) {
                surplus.push_back(it->handle);
                it = m_idle.erase(it);
            } else {
                ++it;
            }
        }
        m_idle.push_back(Idle {handle, slot, identity});
        // The front has been idle longest: with eight slots held, a ninth makes 9 > 8 and drops
        // the first.
        while (m_idle.size() > kMaxIdle) {
            surplus.push_back(m_idle.front().handle);
            m_idle.erase(m_idle.begin());
        }
    }
    for (Handle *old : surplus)
        delete old;
}

QByteArray poolSlot(const QString &path, int flags, const QByteArray &password)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Relative and absolute spellings share a slot; symbolic links are not resolved, so a link
    // gets its own.
    hash.addData(QFile::encodeName(QFileInfo(path).absoluteFilePath()));
    hash.addData(QByteArray::number(flags));
    hash.addData(password);
    return hash.result();
}

} // namespace Esqlite::Internal
