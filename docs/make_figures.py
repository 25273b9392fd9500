"""Draws the README's pictures: one tree of a classifier fitted on the iris
flowers, its oblique splits labelled with their largest terms, and the
contributions of a classifier on the breast cancer table as a beeswarm (needs the
explain extra, shap).

    .venv/bin/python docs/make_figures.py   # writes docs/oblique_tree.png, docs/beeswarm.png
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_iris  # noqa: E402

from pexil import PexilClassifier, explain, plot_tree  # noqa: E402


def main():
    X, y = load_iris(return_X_y=True, as_frame=True)
    X.columns = [name.removesuffix(" (cm)").replace(" ", "_") for name in X.columns]
    model = PexilClassifier(n_estimators=30, split_mode="sefr_only", random_state=0).fit(X, y)
    table = model.trees_to_dataframe()
    # The tree of the first rounds with the most oblique splits.
    oblique = table[(table["kind"] == "oblique") & (table["round"] < 5)]
    tree = int(oblique.groupby("tree").size().idxmax())
    ax = plot_tree(model, tree)
    ax.set_title(f"PexilClassifier on iris: tree {tree} (round {tree // 3}, "
                 f"class {model.classes_[tree % 3]})")
    path = Path(__file__).with_name("oblique_tree.png")
    ax.figure.savefig(path, dpi=80, bbox_inches="tight")
    print(model.export_text(tree))
    print(f"wrote {path}")
    beeswarm()


def beeswarm():
    import shap

    X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    model = PexilClassifier(n_estimators=200, max_depth=3, random_state=0).fit(X, y)
    plt.close("all")
    shap.plots.beeswarm(explain(model, X), show=False)
    plt.title("PexilClassifier on breast cancer: contributions to decision_function")
    path = Path(__file__).with_name("beeswarm.png")
    plt.gcf().savefig(path, dpi=80, bbox_inches="tight")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
