"""Demo: construct both cores and show what they report."""

import _pexil_core as core


def describe(model):
    return (f"fitted={model.fitted} n_features_in={model.n_features_in} "
            f"best_iteration={model.best_iteration} "
            f"validation_loss={model.validation_loss} "
            f"model_size_bytes={model.model_size_bytes()}")


def main():
    print(core.__doc__)
    classifier = core.PexilClassifierCore(n_estimators=50, split_mode="hybrid")
    regressor = core.PexilRegressorCore(200, 0.05)
    print("PexilClassifierCore:", describe(classifier), f"n_classes={classifier.n_classes}")
    print("PexilRegressorCore: ", describe(regressor))


if __name__ == "__main__":
    main()
