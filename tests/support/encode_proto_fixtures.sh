#!/usr/bin/env bash
# Encodes fixtures for a test folder with `protoc --encode` and writes the
# folder's resource file. Called by the folders' make_fixtures.sh:
#
#   encode_proto_fixtures.sh <fixture dir> <qrc prefix> <qrc file> < table
#
# The table holds one "<name> <message type>" per line: <name>.txtpb is
# encoded into <name>.bin. pb.* types come from the schema in
# common/api/proto, fx.* types from tests/api/proto/fixtures/wire_raw.proto,
# which writes bytes that the real encoder refuses.
set -euo pipefail
fixtures=$(cd "$1" && pwd)
prefix=$2
qrc=$3
support=$(cd "$(dirname "$0")" && pwd)
schema=$(cd "$support/../../common/api/proto" && pwd)
raw=$(cd "$support/../api/proto/fixtures" && pwd)

cd "$schema"
protos=(*.proto)
while read -r name type; do
    [ -n "$name" ] || continue
    protoc --proto_path="$schema" --proto_path="$raw" \
        --encode="$type" "${protos[@]}" wire_raw.proto \
        < "$fixtures/$name.txtpb" > "$fixtures/$name.bin"
done

# The resource file for the tests, so that a new fixture cannot be forgotten.
{
    echo '<!DOCTYPE RCC><RCC version="1.0">'
    echo "<qresource prefix=\"$prefix\">"
    for f in "$fixtures"/*.bin; do
        echo "    <file alias=\"$(basename "$f")\">fixtures/$(basename "$f")</file>"
    done
    echo '</qresource>'
    echo '</RCC>'
} > "$qrc"
