#include "ui/kit/IconGlyphs.h"

#include <algorithm>
#include <cstring>

namespace Kavro {

const std::vector<IconGlyph>& iconGlyphs()
{
    static const std::vector<IconGlyph> glyphs{
        {"aqi.medium", 0xefd8},  // air
        {"arrow.clockwise", 0xe5d5},  // refresh
        {"arrow.counterclockwise", 0xe042},  // replay
        {"arrow.down", 0xe5db},  // arrow_downward
        {"arrow.down.circle", 0xf181},  // arrow_circle_down
        {"arrow.right", 0xe5c8},  // arrow_forward
        {"arrow.triangle.branch", 0xe0b6},  // call_split
        {"arrow.triangle.swap", 0xe8d4},  // swap_horiz
        {"arrow.up.left.and.arrow.down.right", 0xf1ce},  // open_in_full
        {"atom", 0xea4b},  // science
        {"bolt.fill", 0xea0b},  // bolt
        {"bookmark", 0xe866},  // bookmark
        {"camera.fill", 0xe412},  // photo_camera
        {"character.cursor.ibeam", 0xe262},  // text_fields
        {"checkmark", 0xe5ca},  // check
        {"checkmark.circle.fill", 0xe86c},  // check_circle
        {"chevron.down", 0xe5cf},  // expand_more
        {"chevron.left", 0xe5cb},  // chevron_left
        {"chevron.right", 0xe5cc},  // chevron_right
        {"cpu", 0xe322},  // memory
        {"cube.transparent", 0xe9fe},  // view_in_ar
        {"doc.on.doc", 0xe14d},  // content_copy
        {"exclamationmark.triangle", 0xf083},  // warning_amber
        {"externaldrive", 0xe1db},  // storage
        {"eye.trianglebadge.exclamationmark", 0xe8f5},  // visibility_off
        {"gear", 0xe8b8},  // settings
        {"gpu", 0xe30d},  // developer_board
        {"heart.fill", 0xe87d},  // favorite
        {"info.circle", 0xe88f},  // info_outline
        {"ipad", 0xe331},  // tablet_mac
        {"ipad.and.arrow.forward", 0xf05c},  // send_to_mobile
        {"iphone", 0xe325},  // phone_iphone
        {"iphone.and.arrow.forward", 0xf05c},  // send_to_mobile
        {"leaf", 0xea35},  // eco
        {"line.3.horizontal.decrease.circle", 0xe152},  // filter_list
        {"lock.fill", 0xe897},  // lock
        {"magnifyingglass", 0xe8b6},  // search
        {"nosign", 0xe14b},  // block
        {"paintbrush.fill", 0xe3ae},  // brush
        {"person.3", 0xf233},  // groups
        {"photo", 0xe410},  // photo
        {"photo.stack", 0xe413},  // photo_library
        {"plus.circle", 0xe148},  // add_circle_outline
        {"questionmark.circle", 0xe8fd},  // help_outline
        {"safari", 0xe87a},  // explore
        {"shoeprints.fill", 0xe536},  // directions_walk
        {"shuffle", 0xe043},  // shuffle
        {"slider.horizontal.2.gobackward", 0xe8ba},  // settings_backup_restore
        {"sparkles", 0xe65f},  // auto_awesome
        {"square.2.layers.3d.bottom.filled", 0xe53b},  // layers
        {"square.and.arrow.down.fill", 0xe2c4},  // file_download
        {"square.and.arrow.up", 0xe6b8},  // ios_share
        {"star.fill", 0xe838},  // star
        {"theatermask.and.paintbrush.fill", 0xea66},  // theater_comedy
        {"thermometer.medium", 0xf076},  // thermostat
        {"timer", 0xe425},  // timer
        {"trash", 0xe872},  // delete
        {"wifi.exclamationmark", 0xe648},  // wifi_off
        {"x.circle.fill", 0xe5c9},  // cancel
        {"xmark", 0xe5cd},  // close
        {"xmark.circle.fill", 0xe5c9},  // cancel
    };
    return glyphs;
}

QString iconGlyph(const QString& symbolName)
{
    const QByteArray name = symbolName.toUtf8();
    const auto& glyphs = iconGlyphs();
    const auto found = std::lower_bound(glyphs.begin(), glyphs.end(), name, [](const IconGlyph& glyph, const QByteArray& key) {
        return std::strcmp(glyph.symbolName, key.constData()) < 0;
    });
    if (found == glyphs.end() || name != found->symbolName)
        return {};
    const char32_t codepoint = found->codepoint;
    return QString::fromUcs4(&codepoint, 1);
}

}  // namespace Kavro
