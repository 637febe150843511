#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtGui/QRegion>

#include "devices/ovmotionregion.h"

// The text form of motion regions in the camera message's "region" field:
// regions joined by ":", each the rectangles of its non-empty levels 0..9 as
// "level,left,top,width,height" joined by ";".

QString serializeMotionRegion(const OvMotionRegion &region);
// An empty list gives the empty text.
QString serializeMotionRegionList(const QList<OvMotionRegion> &regions);

// Fills the region from its text; never fails. Four numbers are a mask
// rectangle, five a level and a rectangle (the first of these clears the
// region); a level above 9 and rectangles the region does not accept are
// ignored, non-numbers read as 0. Only the first kMaxRegionParts parts are
// read.
void parseMotionRegion(OvMotionRegion &region, const QString &text);
// One region per ":"-separated part (empty parts included), at most
// kMaxMotionRegions of them.
QList<OvMotionRegion> parseMotionRegionList(const QString &text);

// The mask form: one level only, each rectangle "x,y,w,h" in the region's
// own banded decomposition, regions joined by ":".
QString serializeRegion(const QRegion &region);
QString serializeRegionList(const QList<QRegion> &regions);
// Unites the region with the text's four-number items; anything else, and a
// rectangle outside the grid's bounds, adds nothing. Only the first
// kMaxRegionParts parts are read.
void parseRegion(QRegion &region, const QString &text);
// One region per ":"-separated part, at most kMaxMotionRegions of them.
QList<QRegion> parseRegionList(const QString &text);

// A grid has 44 x 32 cells, so no region needs more rectangles than this.
constexpr int kMaxRegionParts = 2048;
// As many regions as a channel layout may have cells.
constexpr int kMaxMotionRegions = 256;
