#!/bin/sh
echo "the demo is not built yet" >&2
exit 0
