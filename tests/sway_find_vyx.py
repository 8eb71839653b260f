# vyx's native Wayland window in sway's tree (the JSON file named first): its
# content area and its frame, one line, or nothing.
import json, sys
def walk(node):
    if node.get("app_id") == "vyx" and node.get("shell") == "xdg_shell" and node.get("visible"):
        r, w = node["rect"], node["window_rect"]
        print(r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"], r["x"], r["y"], r["width"], r["height"])
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(open(sys.argv[1])))
