import QtQuick
import Kavro

// Stands in for the platform's blur effect: the software renderer runs no shader effects, so the
// backdrop is a translucent "material" fill of the style, following the colour scheme.
Rectangle {
    property string style: "systemMaterial"
    color: Kit.material(style)
}
