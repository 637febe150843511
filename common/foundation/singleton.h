#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <type_traits>
#include <typeinfo>

#include "ovlog.h"

// Demangled C++ name of a type_info, for messages.
QString ovDemangledTypeName(const std::type_info &info);

namespace ov_detail {

template <class T>
QString runtimeClassName(const T *object)
{
    if constexpr (std::is_base_of<QObject, T>::value)
        return QString::fromLatin1(object->metaObject()->className());
    else if constexpr (std::is_polymorphic<T>::value)
        return ovDemangledTypeName(typeid(*object));
    else
        return ovDemangledTypeName(typeid(T));
}

} // namespace ov_detail

// Base of classes with one registered process-wide instance: the first object
// constructed registers itself; instance() finds it until it is destroyed. A
// second object reports a Qt warning and stays unregistered, but otherwise works.
// Construct and destroy such objects before and after other threads use them.
template <class T>
class Singleton
{
public:
    // The pointer is kept as the base: this object is not a complete T yet
    // while the base constructor registers it.
    static T *instance() { return static_cast<T *>(s_instance); }

protected:
    Singleton()
    {
        if (s_instance) {
            ovWarning(QStringLiteral("Instance of %1 already exists.")
                          .arg(ov_detail::runtimeClassName<T>(instance())));
            return;
        }
        s_instance = this;
    }

    ~Singleton()
    {
        if (s_instance == this)
            s_instance = nullptr;
    }

private:
    static Singleton<T> *s_instance;
};

template <class T>
Singleton<T> *Singleton<T>::s_instance = nullptr;
