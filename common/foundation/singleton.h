#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <typeinfo>

#include "ovlog.h"

// Base of classes with one registered process-wide instance: the first object
// constructed registers itself; instance() finds it until it is destroyed.
// Construct and destroy such objects before and after other threads use them.
template <class T>
class Singleton
{
public:
    static T *instance() { return s_instance; }

protected:
    Singleton()
    {
        if (s_instance) {
            ovWarning(QStringLiteral("Instance of %1 already exists.")
                          .arg(QLatin1String(typeid(*s_instance).name())));
            return;
        }
        s_instance = static_cast<T *>(this);
    }

    ~Singleton()
    {
        if (s_instance == static_cast<T *>(this))
            s_instance = nullptr;
    }

private:
    static T *s_instance;
};

template <class T>
T *Singleton<T>::s_instance = nullptr;
