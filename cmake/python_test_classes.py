"""Prints the test classes of a unittest file, one a line, as unittest's
loader finds them: every class at the file's top level that derives from
TestCase (here or through classes of the file) and has a test method of its
own or from those classes. "ClassName ttyS0" where the class or one of its
methods carries @needs_serial_port or @holds_serial_port (see
tests/lampsrv_harness.py). Read from the source alone: a test file runs its
checks of the machine as it is imported."""

import ast
import sys


def base_name(node):
    if isinstance(node, ast.Attribute):
        return node.attr
    if isinstance(node, ast.Name):
        return node.id
    return None


PORT_DECORATORS = ("needs_serial_port", "holds_serial_port")


def holds_port(node):
    return any(base_name(d) in PORT_DECORATORS for d in node.decorator_list)


def main(path):
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    classes = {}  # name: (is a TestCase, test methods, holds the port)
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        is_case, tests = False, set()
        port = holds_port(node)
        for base in map(base_name, node.bases):
            if base == "TestCase":
                is_case = True
            elif base in classes:
                inherited = classes[base]
                is_case = is_case or inherited[0]
                tests |= inherited[1]
                port = port or inherited[2]
        for item in node.body:
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) \
                    and item.name.startswith("test"):
                tests.add(item.name)
                port = port or holds_port(item)
        classes[node.name] = (is_case, tests, port)
    found = [(name, port) for name, (is_case, tests, port) in classes.items()
             if is_case and tests]
    if not found:
        sys.exit("%s: no test classes" % path)
    for name, port in found:
        print(name + (" ttyS0" if port else ""))


if __name__ == "__main__":
    main(sys.argv[1])
