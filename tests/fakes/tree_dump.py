#!/usr/bin/env python3
"""Independent reading of JSON and YAML texts, printed in the form the document-tree tests
compare with their own trees.

Usage: tree_dump.py json|yaml FILE
One line per node, depth first: depth, kind, key and value, separated by tabs, key and value as
hex of their UTF-8 bytes. Kinds: s string, n number, z null, b boolean, o object/mapping,
a array (JSON); v scalar or empty collection, c mapping or sequence with entries (YAML, read
with the composer, so scalars are the texts as written after quoting and escapes, never
converted). The YAML reading
exits with status 3 when PyYAML is missing.
"""

import json
import sys


def hx(s):
    return s.encode("utf-8").hex()


def out(depth, kind, key, value):
    sys.stdout.write("%d\t%s\t%s\t%s\n" % (depth, kind, hx(key), hx(value)))


def json_walk(v, depth, key):
    if isinstance(v, dict):
        out(depth, "o", key, "")
        for k, x in v.items():
            json_walk(x, depth + 1, k)
    elif isinstance(v, list):
        out(depth, "a", key, "")
        for x in v:
            json_walk(x, depth + 1, "")
    elif isinstance(v, Raw):
        out(depth, "n", key, v.text)
    elif v is True or v is False:
        out(depth, "b", key, "true" if v else "false")
    elif v is None:
        out(depth, "z", key, "")
    else:
        out(depth, "s", key, v)


class Raw:
    def __init__(self, text):
        self.text = text


def yaml_walk(node, depth, key):
    import yaml
    # A tree node without children cannot tell an empty mapping or sequence from an empty
    # scalar, so both print as an empty scalar.
    if isinstance(node, yaml.ScalarNode) or not node.value:
        out(depth, "v", key, node.value if isinstance(node, yaml.ScalarNode) else "")
    elif isinstance(node, yaml.MappingNode):
        out(depth, "c", key, "")
        for k, v in node.value:
            yaml_walk(v, depth + 1, k.value)
    else:
        out(depth, "c", key, "")
        for v in node.value:
            yaml_walk(v, depth + 1, "")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read().decode("utf-8-sig")
    if kind == "json":
        # Pairs keep duplicates and order; numbers keep their text.
        v = json.loads(data, parse_int=Raw, parse_float=Raw)
        json_walk(v, 0, "")
    else:
        try:
            import yaml
        except ImportError:
            # Debian's python3-yaml, pure Python, loads in any CPython 3.
            sys.path.append("/usr/lib/python3/dist-packages")
            try:
                import yaml
            except ImportError:
                sys.exit(3)
        node = yaml.compose(data, Loader=yaml.SafeLoader)
        if node is not None:
            yaml_walk(node, 0, "")


if __name__ == "__main__":
    main()
