"""scripts/geo-data: the reader of the community's list format, and the
shipped files as the script makes them from tools/geodata/."""

import importlib.machinery
import importlib.util
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
loader = importlib.machinery.SourceFileLoader("geo_data", str(ROOT / "scripts" / "geo-data"))
spec = importlib.util.spec_from_loader("geo_data", loader)
geo_data = importlib.util.module_from_spec(spec)
loader.exec_module(geo_data)


def resolved(files, name):
    lists = geo_data.Lists(files.get, files.keys())
    return [" ".join([f"{r.kind}:{r.value}"] + [f"@{a}" for a in r.attributes])
            for r in lists.resolve(name)]


class CommunityFormat(unittest.TestCase):
    def test_lists_resolve_as_their_rules_say(self):
        google = "google.com\nfull:ads.google.com @ads\ndomain:g.cn @cn @ads\nkeyword:googlead @ads\n"
        cases = [
            ("every kind of rule; a comment anywhere; names in lower case, expressions as written",
             {"a": "# a list\nExample.COM  # the site\nfull:www.example.net\nkeyword:adserv\n"
                   "regexp:^AD[0-9]+\\.example\\.org$\n\n   \n"},
             ["full:www.example.net", "keyword:adserv", "regexp:^AD[0-9]+\\.example\\.org$",
              "suffix:example.com"]),
            ("an include brings the rules with their attributes, once each",
             {"a": "include:google\ngoogle.com\n", "google": google},
             ["full:ads.google.com @ads", "keyword:googlead @ads", "suffix:g.cn @ads @cn",
              "suffix:google.com"]),
            ("an attribute filter takes the rules that have it",
             {"a": "include:google @ads", "google": google},
             ["full:ads.google.com @ads", "keyword:googlead @ads", "suffix:g.cn @ads @cn"]),
            ("a refusing filter takes those that do not",
             {"a": "include:google @-ads", "google": google},
             ["suffix:google.com"]),
            ("filters together: every wanted attribute and none refused",
             {"a": "include:google @ads @-cn", "google": google},
             ["full:ads.google.com @ads", "keyword:googlead @ads"]),
            ("filters apply to what the included list itself included",
             {"a": "include:b @cn", "b": "include:google\nb.cn @cn\nb.com", "google": google},
             ["suffix:b.cn @cn", "suffix:g.cn @ads @cn"]),
            ("a list included twice over two ways counts once; a filtered-out rule comes in by "
             "another way",
             {"a": "include:b\ninclude:google @-ads", "b": "include:google", "google": google},
             ["full:ads.google.com @ads", "keyword:googlead @ads", "suffix:g.cn @ads @cn",
              "suffix:google.com"]),
            ("an affiliation adds a rule of another list to this one",
             {"a": "a.com", "other": "other.com &a @cn\nnot-a.com"},
             ["suffix:a.com", "suffix:other.com @cn"]),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                self.assertEqual(resolved(files, "a"), expected)

    def test_faults_are_refused_naming_where(self):
        cases = [
            ("a cycle", {"a": "include:b", "b": "include:c", "c": "include:a"},
             "cycle: a -> b -> c -> a"),
            ("a list that includes itself", {"a": "x.com\ninclude:a"}, "cycle: a -> a"),
            ("a cycle below the list asked for", {"a": "include:b", "b": "include:b"},
             "cycle: b -> b"),
            ("a list that is not there", {"a": "include:missing"}, "no list \"missing\""),
            ("an unknown kind of rule", {"a": "x.com\nprefix:x"}, "a:2: \"prefix:\""),
            ("a filter that is no attribute", {"a": "include:b ads", "b": ""}, "a:1: \"ads\""),
            ("a name that is not one", {"a": "x y.com"}, "a:1: \"y.com\""),
            ("an expression that is not one", {"a": "regexp:(unclosed"}, "a:1: regexp:(unclosed"),
        ]
        for what, files, message in cases:
            with self.subTest(what):
                with self.assertRaises(geo_data.FormatError) as raised:
                    resolved(files, "a")
                self.assertIn(message, str(raised.exception))


class ShippedFiles(unittest.TestCase):
    def test_the_shipped_files_are_what_the_data_makes_byte_for_byte(self):
        for name, text in geo_data.build().items():
            for folder in ("linux", "win", "mac"):
                with self.subTest(f"{folder}/{name}"):
                    self.assertTrue((ROOT / folder / name).read_bytes() == text.encode(),
                                    f"{folder}/{name} differs: run scripts/geo-data")


if __name__ == "__main__":
    unittest.main()
