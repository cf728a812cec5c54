// Mapping tables for tests that call a pass directly with the tables they build.
#ifndef UPDATEMAP_TESTS_MAPPING_TABLES_H
#define UPDATEMAP_TESTS_MAPPING_TABLES_H

#include "tool/config/config_reader.h"

#include <cstdint>

// Makes to a copy of from, each key with its value and origin.
inline void copyTable(const TranslationTable &from, TranslationTable &to) {
    to.clear();
    for (const std::uint16_t key : from.keys()) {
        to.insertRange(key, key, from.lookup(key), from.origin(key));
    }
}

// Tables with a copy of terrain and no other mapping.
inline MappingTables terrainTables(const TranslationTable &terrain) {
    MappingTables tables;
    copyTable(terrain, tables.terrain);
    return tables;
}

// Tables with copies of art and hue and no other mapping.
inline MappingTables staticsTables(const TranslationTable &art, const TranslationTable &hue) {
    MappingTables tables;
    copyTable(art, tables.art);
    copyTable(hue, tables.hue);
    return tables;
}

#endif // UPDATEMAP_TESTS_MAPPING_TABLES_H
