#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cmath>
#include <functional>
#include <map>
#include <type_traits>

namespace stree {

// The key conversion of the tree: a value of K's own QVariant type is taken
// as it is, any other is converted with QVariant's conversion (texts as
// decimal numbers), and one that does not convert becomes K's zero.
template <class K>
K convertKey(const QVariant &value)
{
    const int type = qMetaTypeId<K>();
    if (value.userType() == type)
        return value.value<K>();
    QVariant converted(value);
    if (!converted.convert(type))
        return K();
    return converted.value<K>();
}

// Whether a key can take part in an ordered search: NaN has no place in an
// order, so it is neither stored as a key nor selects a child.
template <class K>
bool isOrderableKey(const K &key)
{
    if constexpr (std::is_floating_point<K>::value)
        return !std::isnan(key);
    else
        return true;
}

// Glob match of the whole text, on the 8-bit forms of both: '*' stands for any
// run of characters (dots and the empty run included), '?' for one character
// other than '.'; everything else matches itself, case-sensitively.
bool wildcardMatch(const QString &pattern, const QString &text);

// The child with the largest key strictly less than the value: keys are held
// in descending order and find() is one upper-bound search.
template <class K, class V>
class MaxLesserMatchContainer: public std::map<K, V, std::greater<K>>
{
    using Base = std::map<K, V, std::greater<K>>;

public:
    typename Base::const_iterator find(const K &value) const { return Base::upper_bound(value); }
};

// The child with the smallest key strictly greater than the value.
template <class K, class V>
class MinGreaterMatchContainer: public std::map<K, V>
{
    using Base = std::map<K, V>;

public:
    typename Base::const_iterator find(const K &value) const { return Base::upper_bound(value); }
};

// The first pattern, in ascending key order, that matches the value.
template <class K, class V>
class WildcardMatchContainer: public std::map<K, V>
{
    using Base = std::map<K, V>;

public:
    typename Base::const_iterator find(const K &value) const
    {
        for (auto it = Base::begin(); it != Base::end(); ++it) {
            if (wildcardMatch(it->first, value))
                return it;
        }
        return Base::end();
    }
};

} // namespace stree
