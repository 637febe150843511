#pragma once

#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QWeakPointer>

template <class T>
class OvSharedResourcePointer;

// Base of objects that can hand out a strong pointer to themselves: holds a
// weak self reference that an OvSharedResourcePointer binds on construction.
template <class T>
class OvFromThisToShared
{
public:
    // Null before binding and after the last strong pointer has gone.
    OvSharedResourcePointer<T> toSharedPointer() const
    {
        return OvSharedResourcePointer<T>(m_weak.toStrongRef());
    }

    void bindSharedPointer(const QSharedPointer<T> &pointer)
    {
        // Rebinding to the same reference-count block is a no-op; comparing
        // through a strong ref would fail once the old block is expired.
        if (m_weak == pointer.toWeakRef())
            return;
        m_weak = pointer.toWeakRef();
    }

private:
    QWeakPointer<T> m_weak;
};

// The shared pointer through which every resource is held. Construction from a
// raw pointer binds the object's self reference.
template <class T>
class OvSharedResourcePointer: public QSharedPointer<T>
{
public:
    OvSharedResourcePointer() = default;
    OvSharedResourcePointer(std::nullptr_t) {}

    explicit OvSharedResourcePointer(T *object): QSharedPointer<T>(object)
    {
        if (object)
            object->bindSharedPointer(*this);
    }

    OvSharedResourcePointer(const QSharedPointer<T> &other): QSharedPointer<T>(other) {}

    template <class U>
    OvSharedResourcePointer(const QSharedPointer<U> &other): QSharedPointer<T>(other) {}

    template <class U>
    OvSharedResourcePointer<U> dynamicCast() const
    {
        return OvSharedResourcePointer<U>(QSharedPointer<T>::template dynamicCast<U>());
    }

    template <class U>
    OvSharedResourcePointer<U> staticCast() const
    {
        return OvSharedResourcePointer<U>(QSharedPointer<T>::template staticCast<U>());
    }
};

template <class T>
class OvSharedResourcePointerList: public QList<OvSharedResourcePointer<T>>
{
public:
    OvSharedResourcePointerList() = default;
    OvSharedResourcePointerList(std::initializer_list<OvSharedResourcePointer<T>> items):
        QList<OvSharedResourcePointer<T>>(items) {}
    OvSharedResourcePointerList(const QList<OvSharedResourcePointer<T>> &other):
        QList<OvSharedResourcePointer<T>>(other) {}

    // The elements that are of class U, in list order.
    template <class U>
    OvSharedResourcePointerList<U> filtered() const
    {
        OvSharedResourcePointerList<U> result;
        for (const OvSharedResourcePointer<T> &item: *this) {
            OvSharedResourcePointer<U> cast = item.template dynamicCast<U>();
            if (cast)
                result.append(cast);
        }
        return result;
    }
};

// The object's own pointer, converted to the requested type; null for null.
template <class Ptr, class T>
Ptr toSharedPointer(T *object)
{
    if (!object)
        return Ptr();
    return object->toSharedPointer().template dynamicCast<typename Ptr::Type>();
}
