#include "matchcontainers.h"

#include <QtCore/QByteArray>

namespace stree {

bool wildcardMatch(const QString &pattern, const QString &text)
{
    const QByteArray p = pattern.toLatin1();
    const QByteArray t = text.toLatin1();
    const int pn = p.size();
    const int tn = t.size();

    // One backtracking point (the last '*') suffices, since every other
    // pattern character matches exactly one text character; this keeps the
    // match linear in practice instead of exponential in the number of '*'.
    int pi = 0;
    int ti = 0;
    int star = -1;
    int resume = 0;
    while (ti < tn) {
        if (pi < pn && p[pi] == '*') {
            star = pi++;
            resume = ti;
            continue;
        }
        if (pi < pn && (p[pi] == '?' ? t[ti] != '.' : p[pi] == t[ti])) {
            ++pi;
            ++ti;
            continue;
        }
        if (star < 0)
            return false;
        pi = star + 1;
        ti = ++resume;
    }
    while (pi < pn && p[pi] == '*')
        ++pi;
    return pi == pn;
}

} // namespace stree
